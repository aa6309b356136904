/*
 * Drives two channels that rest at 75 from a stream of commands whose order matters. Forward and
 * back commands move the right channel and record their direction in modecount; turn commands move
 * the left channel and read modecount to decide which way. A turn after a back command is
 * therefore the mirror of the same turn after a forward one.
 */
#include "actuation/gpio_pwm_tank0202.h"

#include "actuation/gpio_common.h"
#include "board/gpio.h"

int modecount = 0;

namespace {

constexpr int kRightPin = 2;
constexpr int kLeftPin = 21;

// One forward ladder for both channels.
const Band kFront[] = {
    {49, 75},  {55, 78},  {60, 79},  {65, 80},  {70, 81},  {75, 82},  {90, 83},  {100, 84}, {110, 85},
    {120, 86}, {130, 87}, {140, 88}, {150, 89}, {160, 90}, {170, 91}, {180, 92}, {190, 93}, {200, 94},
};

// The two backward ladders differ, so they cannot be merged: value 115 gives 64 here and 65 on the
// right.
const Band kLeftBack[] = {
    {49, 75},  {55, 72},  {60, 71},  {65, 70},  {70, 69},  {75, 68},  {90, 67},  {100, 66}, {110, 65},
    {120, 64}, {130, 63}, {140, 62}, {150, 61}, {160, 60}, {170, 59}, {180, 58}, {190, 57}, {200, 56},
};

const Band kRightBack[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},  {90, 68},  {100, 68}, {110, 66},
    {120, 65}, {130, 64}, {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};

template <std::size_t N>
bool drive(int pin, const Band (&ladder)[N], uint8_t value) {
  std::optional<int> duty = band_output(ladder, value);
  if (duty) pwmWrite(pin, limited_duty(*duty, 75));
  return duty.has_value();
}

}  // namespace

bool tank0202_change(const uint8_t* record) {
  uint8_t mode = record[1];
  uint8_t value = record[2];
  bool wrote = false;
  if (mode == 1) {
    wrote = mode_right_flont(value);
    modecount = 0;
  }
  if (mode == 2) {
    wrote = mode_right_back(value);
    modecount = 1;
  }
  // This must follow the branches above: a back command with value 0 has just stored 1, and a
  // standing channel counts as forward for the next turn.
  if ((mode == 1 || mode == 2) && value == 0) modecount = 0;
  // The turn value wraps as an 8-bit sum: 231..255 land in the middle band, 176..230 above 200.
  uint8_t turn = static_cast<uint8_t>(value + 25);
  if (mode == 3) {
    // Value 40 makes turn 65: after forward, mode 3 looks up 70 in the backward ladder; after
    // back, 80 in the forward one.
    if (modecount == 0) {
      wrote = mode_lift_back(turn);
    } else if (modecount == 1) {
      wrote = mode_lift_flont(turn);
    }
  }
  if (mode == 4) {
    if (modecount == 0) {
      wrote = mode_lift_flont(turn);
    } else if (modecount == 1) {
      wrote = mode_lift_back(turn);
    }
  }
  return wrote;
}

int tank0202_middle() {
  pwmWrite(kLeftPin, 75);
  pwmWrite(kRightPin, 75);
  return 0;
}

bool mode_right_flont(uint8_t value) { return drive(kRightPin, kFront, value); }
bool mode_right_back(uint8_t value) { return drive(kRightPin, kRightBack, value); }
bool mode_lift_flont(uint8_t value) { return drive(kLeftPin, kFront, value); }
bool mode_lift_back(uint8_t value) { return drive(kLeftPin, kLeftBack, value); }

void gpio_pwm_tank0202_reset() { modecount = 0; }
