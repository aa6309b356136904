// One relative sleep each; an interrupted sleep is not resumed. Delay_us_until waits on
// absolute deadlines instead, for signals whose timing must not drift.
#pragma once

#include <ctime>

// Sleeps seconds plus milliseconds (0..999).
void Delay_Ms(int seconds, int milliseconds);
// Sleeps microseconds (0..999999).
void Delay_us(int microseconds);
// Moves `deadline` (CLOCK_MONOTONIC) on by microseconds (0..999999) and sleeps until it, resuming
// an interrupted sleep: a late wake-up shortens the next wait rather than delaying every one after.
// The last `spin_us` of the wait are spent reading the clock instead of asleep, for waits that a
// wake-up's own latency (tens of µs on a loaded machine) would make late.
void Delay_us_until(struct timespec& deadline, int microseconds, int spin_us = 0);
// CLOCK_MONOTONIC now: the first deadline.
struct timespec Delay_now();

// Called with each Delay_us or Delay_us_until request, on the waiting thread, just before it
// sleeps; null for none. Lets tests see the waits of software-timed signals; the sleep itself is
// unchanged.
using DelayWatcher = void (*)(int microseconds);
void Delay_us_watch(DelayWatcher watcher);
