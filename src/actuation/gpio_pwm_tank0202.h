// Drive of tank 0202: two pulse-width channels at rest 75, the right one on pin 2 and the left
// one on pin 21 (hardware PWM, range 1000), each driven forward above 75 and backward below it.
// Callers hold actuation_mutex (device_exit.h) around each call that writes pins.
#pragma once

#include <cstdint>

// Direction last given to the right channel: 0 forward (or a value 0), 1 backward. Mirrors the
// turns of modes 3 and 4; the stop leaves it.
extern int modecount;

// Command record (byte 1 mode, byte 2 value): 1 right forward, 2 right back, 3 and 4 turn on the
// left channel with value + 25 (modulo 256), mirrored while modecount is 1; other modes nothing.
// true when it wrote a duty.
bool tank0202_change(const uint8_t* record);
// 75 on pin 21, then 75 on pin 2; returns 0.
int tank0202_middle();
// Ladders; a value above 200 writes nothing (false).
bool mode_right_flont(uint8_t value);
bool mode_right_back(uint8_t value);
bool mode_lift_flont(uint8_t value);
bool mode_lift_back(uint8_t value);

// modecount back to 0 (tests).
void gpio_pwm_tank0202_reset();
