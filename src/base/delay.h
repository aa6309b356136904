// One relative sleep each; an interrupted sleep is not resumed.
#pragma once

// Sleeps seconds plus milliseconds (0..999).
void Delay_Ms(int seconds, int milliseconds);
// Sleeps microseconds (0..999999).
void Delay_us(int microseconds);

// Called with each Delay_us request, on the waiting thread, just before it sleeps; null for
// none. Lets tests see the waits of software-timed signals; the sleep itself is unchanged.
using DelayWatcher = void (*)(int microseconds);
void Delay_us_watch(DelayWatcher watcher);
