// Drives of car 0101 and ship 0301.
//
// Car 0101: servo-style throttle on pin 21 (75 rest, forward below, reverse above) and a steering
// servo on pin 2, both hardware PWM at range 1000 with a 20 ms period.
// Ship 0301: motor A on direction pins 5/7, motor B on 24/26 (first high and second low runs
// forward), one speed duty 0..1000 written to pins 21 and 2 alike, and a latched turn direction.
// Callers hold actuation_mutex (device_exit.h) around each call that writes pins.
#pragma once

#include <cstdint>
#include <optional>

// Latched ship turn: 0 straight, 3 left, 4 right. Cleared only by a command whose value is 0.
extern int count_mode;

// Car 0101 command record (byte 1 mode, byte 2 value): modes 1 to 4 go to the four mode
// operations below, any other mode does nothing. Each returns whether it wrote an output.
bool speed_change(const uint8_t* record);
// Throttle ladders on pin 21; a value above 200 writes nothing.
bool mode_1_flont(uint8_t value);
bool mode_2_back(uint8_t value);
// Steering ladders to an angle for car_calculate_L_R; a value above 120 writes nothing.
bool mode_3_left(uint8_t value);
bool mode_4_right(uint8_t value);
// Writes the steering duty of the angle (degrees, clamped to 0..180, 90 straight) to pin 2.
void car_calculate_L_R(int angle);
// Throttle 75 on pin 21, then steering to 90 degrees on pin 2.
void middle_pwm();

// The angle of the car's steering ladders for a value; none above 120. Shared with car 0102.
std::optional<int> car_left_angle(uint8_t value);
std::optional<int> car_right_angle(uint8_t value);
// The steering duty of an angle: clamped to 0..180, pulse width in double precision, then
// divided by 20 ms and scaled to 1000 in single precision, truncated.
int car_steering_duty(int angle);

// Ship command record: updates the latch and calls at most one motion operation. true when it
// wrote a duty or latched a turn.
bool ship_speed_change(const uint8_t* record);
// Each writes the four direction pins, then the speed ladder to pins 21 and 2 (a value above
// 200 leaves the duty as it was). true when the ladder gave a duty.
bool ship_mode_flont(uint8_t value);
bool ship_mode_back(uint8_t value);
bool ship_mode_left_flont(uint8_t value);
bool ship_mode_right_flont(uint8_t value);
bool ship_mode_left_back(uint8_t value);
bool ship_mode_right_back(uint8_t value);
// Both duties 0, then the four direction pins low. Leaves the latch alone.
void ship_stop_pwm();

// count_mode back to 0 (tests).
void gpio_pwm_carship_reset();
