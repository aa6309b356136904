/*
 * Maps command records to pulse and duty values for a car and for a ship that share pins 21 and 2.
 * The car's operations are independent of each other: each looks its value up in a ladder and
 * writes one pin, steering by way of an angle. The ship's depend on command order, because a turn
 * only sets count_mode, and the next forward or back command reads it to choose which motors run.
 * In both, a value beyond a ladder's last band yields no duty or angle, which the callers see as
 * false.
 */
#include "actuation/gpio_pwm_carship.h"

#include "actuation/gpio_common.h"
#include "board/gpio.h"

int count_mode = 0;

namespace {

constexpr int kThrottlePin = 21;
constexpr int kSteeringPin = 2;

// The first number of a band is its highest value, inclusive, and the second the duty. Values 0 to
// 49 stay at the rest duty 75; 50 already jumps to 71.
const Band kCarForward[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},  {90, 68},  {100, 68}, {110, 66},
    {120, 65}, {130, 64}, {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};

// 101..110 has no pulse of its own in the car's table; it keeps the 80 of the band below, so the
// reverse pulse never rises before 111.
const Band kCarReverse[] = {
    {49, 75},  {55, 76},  {60, 77},  {65, 77},  {70, 78},  {75, 78},  {90, 79},  {100, 80}, {110, 80},
    {120, 81}, {130, 82}, {140, 83}, {150, 84}, {160, 85}, {170, 86}, {180, 87}, {190, 88}, {200, 89},
};

// Both angle ladders hold 90 up to value 44, then open away from it. They are not mirror images,
// so neither can be derived from the other: value 55 gives 120 here, 30 degrees off centre, but 66
// on the right, 24 degrees off.
const Band kCarLeftAngle[] = {
    {44, 90},   {51, 110},  {57, 120},  {63, 130},  {69, 130},  {75, 140},
    {81, 145},  {87, 150},  {93, 150},  {100, 160}, {107, 170}, {120, 180},
};

const Band kCarRightAngle[] = {
    {44, 90}, {51, 70}, {57, 66}, {63, 62}, {69, 55},  {75, 45},
    {81, 40}, {87, 30}, {93, 30}, {100, 20}, {107, 10}, {120, 0},
};

const Band kShipSpeed[] = {
    {50, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},
    {90, 500},  {100, 550}, {110, 600}, {120, 650}, {130, 700}, {140, 750},
    {150, 800}, {160, 850}, {170, 900}, {180, 950}, {190, 1000}, {200, 1000},
};

// Right back starts its second band one value lower than the other five motions.
const Band kShipSpeedRightBack[] = {
    {49, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},
    {90, 500},  {100, 550}, {110, 600}, {120, 650}, {130, 700}, {140, 750},
    {150, 800}, {160, 850}, {170, 900}, {180, 950}, {190, 1000}, {200, 1000},
};

struct Level {
  int pin;
  int level;
};

// true when the ladder gave a duty (the directions are set either way).
template <std::size_t N>
bool ship_motion(const Level (&directions)[4], const Band (&ladder)[N], uint8_t value) {
  // The directions go out in array order and ahead of the duty, so that a new speed meets the new
  // direction.
  for (const Level& d : directions) digitalWrite(d.pin, d.level);
  std::optional<int> duty = band_output(ladder, value);
  if (!duty) return false;
  // Both motors stand still at duty 0.
  pwmWrite(21, limited_duty(*duty, 0));
  // Both motors get the same duty; a turn comes from the direction pins alone, which hold one
  // motor's pair low while the other runs.
  pwmWrite(2, limited_duty(*duty, 0));
  return true;
}

}  // namespace

bool speed_change(const uint8_t* record) {
  uint8_t mode = record[1];
  uint8_t value = record[2];
  switch (mode) {
    case 1: return mode_1_flont(value);
    case 2: return mode_2_back(value);
    case 3: return mode_3_left(value);
    case 4: return mode_4_right(value);
    default: return false;
  }
}

bool mode_1_flont(uint8_t value) {
  std::optional<int> duty = band_output(kCarForward, value);
  // The ladder counts away from 75, not from 0, so 75 is passed as the rest duty.
  if (duty) pwmWrite(kThrottlePin, limited_duty(*duty, 75));
  return duty.has_value();
}

bool mode_2_back(uint8_t value) {
  std::optional<int> duty = band_output(kCarReverse, value);
  if (duty) pwmWrite(kThrottlePin, limited_duty(*duty, 75));
  return duty.has_value();
}

bool mode_3_left(uint8_t value) {
  std::optional<int> angle = car_left_angle(value);
  if (angle) car_calculate_L_R(*angle);
  return angle.has_value();
}

bool mode_4_right(uint8_t value) {
  std::optional<int> angle = car_right_angle(value);
  if (angle) car_calculate_L_R(*angle);
  return angle.has_value();
}

std::optional<int> car_left_angle(uint8_t value) { return band_output(kCarLeftAngle, value); }

std::optional<int> car_right_angle(uint8_t value) { return band_output(kCarRightAngle, value); }

int car_steering_duty(int angle) {
  // Angles out of range are clamped, not refused: 200 is taken as 180, which gives 2.5 ms and duty
  // 125.
  if (angle < 0) angle = 0;
  if (angle > 180) angle = 180;
  // The order of precisions is part of the result: 36 degrees give 44, not 45.
  double pulse_ms = angle * 0.011111111111111112 + 0.5;
  // 90 degrees give 1.5 ms here, and 1.5 / 20 x 1000 makes the duty 75.
  float duty = static_cast<float>(pulse_ms);
  duty = duty / 20.0f * 1000.0f;
  return static_cast<int>(duty);
}

void car_calculate_L_R(int angle) { pwmWrite(kSteeringPin, car_steering_duty(angle)); }

void middle_pwm() {
  pwmWrite(kThrottlePin, 75);
  car_calculate_L_R(90);
}

bool ship_speed_change(const uint8_t* record) {
  uint8_t mode = record[1];
  uint8_t value = record[2];
  bool duty = false;
  // Clearing comes before the mode is looked at: forward with value 0 runs the straight motion at
  // duty 0, while a turn with value 0 is latched again below.
  if (value == 0) count_mode = 0;
  if (mode == 1 && count_mode == 0) duty = ship_mode_flont(value);
  if (mode == 2 && count_mode == 0) duty = ship_mode_back(value);
  // A turn writes no pin, and its value sets no speed. After mode 3, a mode 1 command with value
  // 80 finds count_mode 3 and runs left forward from the ladder's duty 500.
  if (mode == 3) count_mode = 3;
  if (mode == 4) count_mode = 4;
  if (mode == 1) {
    if (count_mode == 3) {
      duty = ship_mode_left_flont(value);
    } else if (count_mode == 4) {
      duty = ship_mode_right_flont(value);
    }
  }
  if (mode == 2) {
    if (count_mode == 3) {
      duty = ship_mode_left_back(value);
    } else if (count_mode == 4) {
      duty = ship_mode_right_back(value);
    }
  }
  // A turn latches the direction of the next forward or back command: that is its effect.
  return duty || mode == 3 || mode == 4;
}

bool ship_mode_flont(uint8_t value) {
  return ship_motion({{5, 1}, {7, 0}, {24, 1}, {26, 0}}, kShipSpeed, value);
}

bool ship_mode_back(uint8_t value) {
  return ship_motion({{5, 0}, {7, 1}, {24, 0}, {26, 1}}, kShipSpeed, value);
}

bool ship_mode_left_flont(uint8_t value) {
  return ship_motion({{24, 1}, {26, 0}, {5, 0}, {7, 0}}, kShipSpeed, value);
}

bool ship_mode_right_flont(uint8_t value) {
  return ship_motion({{5, 1}, {7, 0}, {24, 0}, {26, 0}}, kShipSpeed, value);
}

bool ship_mode_left_back(uint8_t value) {
  return ship_motion({{5, 0}, {7, 0}, {24, 0}, {26, 1}}, kShipSpeed, value);
}

bool ship_mode_right_back(uint8_t value) {
  return ship_motion({{5, 0}, {7, 1}, {24, 0}, {26, 0}}, kShipSpeedRightBack, value);
}

void ship_stop_pwm() {
  // The duties drop first, so the direction pins change with both speed outputs at 0. As the latch
  // stays, a later forward command with a nonzero value can still be a turn.
  pwmWrite(21, 0);
  pwmWrite(2, 0);
  digitalWrite(5, LOW);
  digitalWrite(7, LOW);
  digitalWrite(24, LOW);
  digitalWrite(26, LOW);
}

void gpio_pwm_carship_reset() { count_mode = 0; }
