// Drive of car 0102: motor duty 0..1000 on pin 21 with the direction on pin 26 (high forward,
// low reverse, always through pin_value and so logged), and the steering servo on pin 2 exactly
// as car 0101's.
// Callers hold actuation_mutex (device_exit.h) around each call that writes pins.
#pragma once

#include <cstdint>

// Command record (byte 1 mode, byte 2 value): modes 1 to 4 go to the four mode operations below,
// any other mode does nothing.
bool car0102_speed_change(const uint8_t* record);
// Pin 26 high, then the forward duty (falling as the value rises); value 0 sets pin 26 low again
// and writes duty 0; a value above 200 writes no duty.
bool car0102_mode_1_flont(uint8_t value);
// Pin 26 low, then the reverse duty (rising with the value); a value above 200 writes no duty.
bool car0102_mode_2_back(uint8_t value);
// Car 0101's steering ladders; a value above 120 writes nothing.
bool car0102_mode_3_left(uint8_t value);
bool car0102_mode_4_right(uint8_t value);
// Car 0101's angle-to-duty conversion, written to pin 2.
void car0102_calculate_L_R(int angle);
// Duty 0 on pin 21, then steering to 90 degrees; pin 26 is left alone.
void car0102_speed_stop();
