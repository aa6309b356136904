// One relative sleep each; an interrupted sleep is not resumed.
#pragma once

// Sleeps seconds plus milliseconds (0..999).
void Delay_Ms(int seconds, int milliseconds);
// Sleeps microseconds (0..999999).
void Delay_us(int microseconds);
