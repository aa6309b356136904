/*
 * Checks the pan and tilt head: the servo set-up, the conversion from angle to pulse to duty, and
 * the moves in steps of three degrees up to their limits. Tilt is on pin 21 and pan on pin 2, and
 * each keeps its own angle between calls, so the expected duties depend on the moves made before.
 * A move both prints its duty and writes it, which is why the tests capture standard output around
 * the journal. The last group sends command records through PTZ_pwm_change, which picks the move
 * by mode.
 */
#include "actuation/gpio_pwm_ptz.h"

#include "actuation_fixture.h"

namespace {

using Ptz = Actuation;

// Duties printed, one per line, by what `action` did.
template <typename F>
std::string printed_by(F&& action) {
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(Ptz, ServoSetUpIsSixCallsAtRange1024) {
  EXPECT_EQ(journal_of_action(pwm_PTZ_hz),
            (Journal{"pinMode(21,2)", "pinMode(2,2)", "pwmSetClock(21,480)", "pwmSetRange(21,1024)",
                     "pwmSetClock(2,480)", "pwmSetRange(2,1024)"}));
  EXPECT_EQ(sim::pin(2).range, 1024u);
  EXPECT_EQ(sim::pin(21).clock, 480);
}

// One angle followed through both conversions, with the pulse in milliseconds and the duty out of
// 1024.
struct Conversion {
  int angle;
  float pulse_ms;
  int duty;
};

// The figures fit 0.5 ms plus 2 ms over 270 degrees, and a 20 ms period cut down to a whole duty:
// 90 degrees gives 1.1667 ms, and 1.1667 / 20 * 1024 = 59.7 becomes 59. Angles outside 0 to 270
// are clamped, so -5 behaves as 0 and 300 as 270.
TEST_F(Ptz, AngleToPulseToDuty) {
  const Conversion cases[] = {
      {30, 0.7222222f, 36},  {70, 1.0185186f, 52},  {90, 1.1666666f, 59}, {110, 1.3148148f, 67},
      {150, 1.6111112f, 82}, {0, 0.5f, 25},         {270, 2.5f, 128},     {-5, 0.5f, 25},
      {300, 2.5f, 128},
  };
  for (const Conversion& c : cases) {
    float pulse = calculate_pulse_width(c.angle);
    EXPECT_FLOAT_EQ(pulse, c.pulse_ms) << "angle " << c.angle;
    EXPECT_EQ(calculate_duty_cycle(pulse), c.duty) << "angle " << c.angle;
  }
}

TEST_F(Ptz, StartUpPutsBothServosAt59WithoutPrinting) {
  Journal writes;
  std::string out = printed_by([&] { writes = journal_of_action(PTZ_pwm_init); });
  EXPECT_EQ(writes, (Journal{pwm(21, 59), pwm(2, 59)}));
  EXPECT_EQ(out, "");
}

TEST_F(Ptz, StartUpFollowsInitialValueTruncated) {
  // Both servos take their start angle from this one value; 82 is the duty the table above gives
  // for 150 degrees.
  Initial_value = 150.9f;
  EXPECT_EQ(journal_of_action(PTZ_pwm_init), (Journal{pwm(21, 82), pwm(2, 82)}));
}

// From 90 one step leads to 93 degrees, a pulse of 1.189 ms, or 60.9 of 1024, cut to 60. Pin 21 is
// not written.
TEST_F(Ptz, FirstRightFromStartIs93Degrees) {
  Journal writes;
  std::string out = printed_by([&] { writes = journal_of_action(PTZ_pwm_right); });
  EXPECT_EQ(out, "60\n");
  EXPECT_EQ(writes, (Journal{pwm(2, 60)}));
}

// A run of moves on one servo with the duty expected after each, so moves and duties must have the
// same length.
struct Walk {
  const char* name;
  std::vector<bool (*)()> moves;
  std::vector<int> duties;  // one per move
  int pin;
};
void PrintTo(const Walk& c, std::ostream* os) { *os << c.name; }

class PtzWalk : public Ptz, public ::testing::WithParamInterface<Walk> {};

// Each move prints its duty and writes it to its servo; at a limit both repeat.
TEST_P(PtzWalk, StepsByThreeAndHoldsAtTheLimit) {
  const Walk& w = GetParam();
  std::string expected_out;
  Journal expected_writes;
  for (int d : w.duties) {
    expected_out += std::to_string(d) + "\n";
    expected_writes.push_back(pwm(w.pin, d));
  }
  Journal writes;
  std::string out = printed_by([&] {
    writes = journal_of_action([&] {
      // The moves share one capture and one journal, and each starts at the angle the last one
      // left. A wrong step therefore shifts all the duties after it.
      for (auto move : w.moves) move();
    });
  });
  EXPECT_EQ(out, expected_out);
  EXPECT_EQ(writes, expected_writes);
}

std::vector<bool (*)()> repeat(bool (*move)(), int n) { return std::vector<bool (*)()>(n, move); }

// The first list is taken by value, so it can be extended and returned without touching the
// caller's.
std::vector<bool (*)()> concat(std::vector<bool (*)()> a, const std::vector<bool (*)()>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tilt 93, 96 ... 108, then 110 at the limit; down from there is 107. Pan: 30 after twenty
// lefts, 150 after twenty rights.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtzWalk,
    ::testing::Values(
        Walk{"up_to_limit_then_down", concat(repeat(PTZ_pwm_up, 8), {PTZ_pwm_down}),
             {60, 62, 63, 64, 65, 66, 67, 67, 66}, 21},
        Walk{"down_to_limit_then_up", concat(repeat(PTZ_pwm_down, 8), {PTZ_pwm_up}),
             {58, 57, 56, 55, 54, 52, 52, 52, 53}, 21},
        Walk{"left_to_limit", repeat(PTZ_pwm_left, 22),
             {58, 57, 56, 55, 54, 52, 51, 50, 49, 48, 47, 46, 44, 43, 42, 41, 40, 39, 38, 36, 36, 36}, 2},
        Walk{"right_to_limit", repeat(PTZ_pwm_right, 22),
             {60, 62, 63, 64, 65, 66, 67, 68, 69, 71, 72, 73, 74, 75, 76, 77, 79, 80, 81, 82, 82, 82}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// After two ups and a left, tilt stands at 96 and pan at 87. The next up gives 99 degrees, duty
// 63, and the next right returns pan to 90, duty 59; a shared angle would give other duties.
TEST_F(Ptz, PanAndTiltKeepTheirOwnAngles) {
  printed_by([] {
    PTZ_pwm_up();
    PTZ_pwm_up();
    PTZ_pwm_left();
  });
  EXPECT_EQ(journal_of_action([] { printed_by(PTZ_pwm_up); }), (Journal{pwm(21, 63)}));
  EXPECT_EQ(journal_of_action([] { printed_by(PTZ_pwm_right); }), (Journal{pwm(2, 59)}));
}

// One command record with the writes and the printed text it must cause; both are empty where
// nothing may move.
struct ChangeCase {
  const char* name;
  uint8_t mode;
  uint8_t value;
  Journal writes;
  std::string printed;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class PtzChange : public Ptz, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PtzChange, OneStepPerNonZeroCommand) {
  const ChangeCase& c = GetParam();
  auto record = command(c.mode, c.value);
  Journal writes;
  // Journal and output come from the same single call, since a second call would step the head
  // again.
  std::string out = printed_by([&] { writes = journal_of_action([&] { PTZ_pwm_change(record.data()); }); });
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(out, c.printed);
}

// The size of the value has no effect: 1, 7, 200 and 255 all make one step. Value 0 and modes
// outside 1 to 4 neither write nor print.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtzChange,
    ::testing::Values(ChangeCase{"up", 1, 1, {pwm(21, 60)}, "60\n"},
                      ChangeCase{"down", 2, 200, {pwm(21, 58)}, "58\n"},
                      ChangeCase{"right", 3, 255, {pwm(2, 60)}, "60\n"},
                      ChangeCase{"left", 4, 7, {pwm(2, 58)}, "58\n"},
                      ChangeCase{"value_0", 1, 0, {}, ""}, ChangeCase{"value_0_left", 4, 0, {}, ""},
                      ChangeCase{"mode_0", 0, 5, {}, ""}, ChangeCase{"mode_5", 5, 5, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
