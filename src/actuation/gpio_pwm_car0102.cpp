/*
 * Turns a command record into writes on the motor, direction and steering pins. The mode byte
 * picks one operation, which looks the value byte up in a ladder of bands; a value past the last
 * band gives no output and the answer false. The two motor ladders run opposite ways, so each
 * belongs to one level of the direction pin: full forward is duty 0, full reverse 510. Steering
 * borrows the angle ladders and the duty conversion of gpio_pwm_carship.
 */
#include "actuation/gpio_pwm_car0102.h"

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_carship.h"
#include "board/gpio.h"

namespace {

constexpr int kMotorPin = 21;
constexpr int kSteeringPin = 2;
constexpr int kDirectionPin = 26;

// Value 0 is handled before the ladder.
const Band kForward[] = {
    {49, 1000}, {55, 650},  {60, 600},  {65, 550},  {70, 500},  {75, 450},
    {90, 400},  {100, 400}, {110, 350}, {120, 350}, {130, 300}, {140, 250},
    {150, 200}, {160, 150}, {170, 100}, {180, 50},  {190, 50},  {200, 0},
};

// Above 49 each duty is 10 + 5 x the band's factor (30, 30, ... 75, 100).
const Band kReverse[] = {
    {49, 0},    {55, 160},  {60, 160},  {65, 160},  {70, 160},  {75, 160},
    {90, 160},  {100, 185}, {110, 210}, {120, 235}, {130, 260}, {140, 285},
    {150, 310}, {160, 310}, {170, 335}, {180, 360}, {190, 385}, {200, 510},
};

}  // namespace

bool car0102_speed_change(const uint8_t* record) {
  uint8_t mode = record[1];
  uint8_t value = record[2];
  switch (mode) {
    case 1: return car0102_mode_1_flont(value);
    case 2: return car0102_mode_2_back(value);
    case 3: return car0102_mode_3_left(value);
    case 4: return car0102_mode_4_right(value);
    default: return false;
  }
}

bool car0102_mode_1_flont(uint8_t value) {
  pin_value(kDirectionPin, 1);
  if (value == 0) {
    // Low has to go with duty 0 here: with the pin high, duty 0 is the fastest forward band.
    pin_value(kDirectionPin, 0);
    pwmWrite(kMotorPin, 0);
    return true;
  }
  // With the direction pin high the motor stands still at duty 1000.
  std::optional<int> duty = band_output(kForward, value);
  if (duty) pwmWrite(kMotorPin, limited_duty(*duty, 1000));
  return duty.has_value();
}

bool car0102_mode_2_back(uint8_t value) {
  pin_value(kDirectionPin, 0);
  std::optional<int> duty = band_output(kReverse, value);
  // With the direction pin low a larger duty is faster, so the rest duty passed on is 0. Value 115
  // falls in the band ending at 120 and looks up 235.
  if (duty) pwmWrite(kMotorPin, limited_duty(*duty, 0));
  return duty.has_value();
}

bool car0102_mode_3_left(uint8_t value) {
  std::optional<int> angle = car_left_angle(value);
  if (angle) car0102_calculate_L_R(*angle);
  return angle.has_value();
}

bool car0102_mode_4_right(uint8_t value) {
  std::optional<int> angle = car_right_angle(value);
  if (angle) car0102_calculate_L_R(*angle);
  return angle.has_value();
}

void car0102_calculate_L_R(int angle) { pwmWrite(kSteeringPin, car_steering_duty(angle)); }

void car0102_speed_stop() {
  pwmWrite(kMotorPin, 0);
  car0102_calculate_L_R(90);
}
