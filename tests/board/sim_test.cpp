/*
 * Drives the simulated board through the wiringPi calls and checks what it makes of them. Each
 * test issues pin, PWM or delay calls, then reads the outcome back by way of sim::pin(), the call
 * journal, an attached device or the VCD trace file. The simulator is reached through free
 * functions, so its state outlives a test body and the fixture resets it afterwards. The trace
 * tests put a path in g_settings.sim_trace before wiringPiSetup(), because set-up is the call that
 * opens the trace and fails if it cannot.
 */
#include "board/sim.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <regex>

#include "board/gpio.h"
#include "settings/settings.h"
#include "support.h"

namespace {

class SimBoard : public ::testing::Test {
 protected:
  void TearDown() override { sim::reset(); }
};

TEST_F(SimBoard, KeepsEachPinsLastState) {
  EXPECT_EQ(wiringPiSetup(), 0);
  pinMode(21, PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmWrite(21, 75);
  pinMode(5, OUTPUT);
  digitalWrite(5, HIGH);
  softPwmCreate(27, 0, 100);
  softPwmWrite(27, 70);
  sim::PinState p21 = sim::pin(21), p5 = sim::pin(5), p27 = sim::pin(27);
  EXPECT_EQ(p21.mode, PWM_OUTPUT);
  EXPECT_EQ(p21.clock, 480);
  EXPECT_EQ(p21.range, 1000u);
  EXPECT_EQ(p21.pwm, 75);
  EXPECT_EQ(p5.level, 1);
  EXPECT_EQ(digitalRead(5), 1);
  EXPECT_TRUE(p27.softpwm_created);
  EXPECT_EQ(p27.softpwm, 70);
}

TEST_F(SimBoard, JournalsEveryCallInOrderOnlyWhenAsked) {
  // Made before the journal is enabled, so it must be absent from the expected list below.
  digitalWrite(3, 1);
  sim::journal_enable(true);
  pinMode(3, OUTPUT);
  digitalWrite(3, 0);
  pwmWrite(2, 25);
  softPwmCreate(27, 0, 100);
  // A read is journaled together with its result, hence "digitalRead(3)=0" in the list.
  EXPECT_EQ(digitalRead(3), 0);
  delayMicroseconds(5);
  EXPECT_EQ(sim::journal(), (std::vector<std::string>{"pinMode(3,1)", "digitalWrite(3,0)", "pwmWrite(2,25)",
                                                      "softPwmCreate(27,0,100)", "digitalRead(3)=0",
                                                      "delayMicroseconds(5)"}));
  EXPECT_EQ(sim::journal_of({"pwmWrite"}), std::vector<std::string>{"pwmWrite(2,25)"});
  sim::journal_clear();
  EXPECT_TRUE(sim::journal().empty());
}

TEST_F(SimBoard, ASoftwareDutyOutsideTheRangeIsHeldAtItsEnds) {
  softPwmCreate(27, 0, 100);
  softPwmWrite(27, 170);
  EXPECT_EQ(sim::pin(27).softpwm, 100);
  softPwmWrite(27, -4);
  EXPECT_EQ(sim::pin(27).softpwm, 0);
  softPwmWrite(26, 50);  // no channel there
  EXPECT_EQ(sim::pin(26).softpwm, 0);
}

// Pulls a pin low while told to, as an open-drain device does.
class Puller : public sim::Device {
 public:
  explicit Puller(int pin) : pin_(pin) {}
  void wire_changed(int pin, int level, uint64_t) override { seen.emplace_back(pin, level); }
  // Returns 0 to pull the wire low and -1 to leave it alone. With pin_ 0 and pulling set,
  // drives(0) gives 0 and drives(5) gives -1.
  int drives(int pin) const override { return pin == pin_ && pulling ? 0 : -1; }
  bool pulling = false;
  std::vector<std::pair<int, int>> seen;

 private:
  int pin_;
};

TEST_F(SimBoard, AnInputReadsADevicesPullThePullUpOrTheLastLevel) {
  Puller dev(0);
  sim::attach(&dev, {0});
  pinMode(0, INPUT);
  EXPECT_EQ(digitalRead(0), 1);  // the bus pull-up
  dev.pulling = true;
  // Setting pulling is a plain member write that makes no simulator call, so the wires are settled
  // again before the level is read.
  sim::settle_wires();
  EXPECT_EQ(digitalRead(0), 0);
  pinMode(0, OUTPUT);
  // dev is still pulling pin 0 low here, so reading 1 shows that an output's own drive wins over a
  // device.
  digitalWrite(0, 1);
  EXPECT_EQ(digitalRead(0), 1);  // an output reads its own drive
  sim::detach(&dev);
  pinMode(7, OUTPUT);
  digitalWrite(7, 1);
  pinMode(7, INPUT);
  EXPECT_EQ(digitalRead(7), 1);  // no pull-up: the level last written
}

TEST_F(SimBoard, DevicesHearTheWiresTheyWatch) {
  Puller dev(1);
  sim::attach(&dev, {1});
  pinMode(1, OUTPUT);
  digitalWrite(1, 0);
  digitalWrite(1, 1);
  digitalWrite(5, 1);  // not watched
  EXPECT_EQ(dev.seen, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
}

TEST_F(SimBoard, TheTraceReadsBackAsWritten) {
  support::TempDir dir;
  std::string path = dir.file("trace.vcd");
  g_settings.sim_trace = path;
  ASSERT_EQ(wiringPiSetup(), 0);
  pinMode(5, OUTPUT);
  digitalWrite(5, 1);
  // Sets the two writes at least 200 us apart, which the timestamps of g5[1] and g5[2] must show.
  delayMicroseconds(200);
  digitalWrite(5, 0);
  pinMode(21, PWM_OUTPUT);
  pwmWrite(21, 75);
  softPwmCreate(27, 0, 100);
  softPwmWrite(27, 70);
  std::string text = support::read_file(path);  // flushed as it goes: readable while open
  EXPECT_NE(text.find("$timescale 1us $end"), std::string::npos);
  for (const char* decl : {"$var wire 1 g0 gpio0 $end", "$var wire 1 g39 gpio39 $end", "$var integer 32 p21 pwm21 $end",
                           "$var integer 32 s27 softpwm27 $end"})
    EXPECT_NE(text.find(decl), std::string::npos) << decl;

  auto vcd = support::read_vcd(path);
  const auto& g5 = vcd["gpio5"];
  ASSERT_EQ(g5.size(), 3u);  // initial 0, then 1, then 0
  EXPECT_EQ(g5[1].value, 1);
  EXPECT_EQ(g5[2].value, 0);
  EXPECT_GE(g5[2].t - g5[1].t, 200u);
  EXPECT_EQ(vcd["pwm21"].back().value, 75);
  EXPECT_EQ(vcd["softpwm27"].back().value, 70);
  EXPECT_EQ(vcd["gpio0"].front().value, 1);  // the pull-up
  // Times within one signal may be equal but must not go backwards.
  for (const auto& [name, changes] : vcd)
    for (size_t i = 1; i < changes.size(); ++i) ASSERT_LE(changes[i - 1].t, changes[i].t) << name;
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
  // type after about two seconds.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The header names the trace's time zero on the monotonic clock, so that another program can
// place each change on its own clock: a change's time plus the zero falls between readings taken
// before and after the write (less the trace's 1 us resolution).
TEST_F(SimBoard, TheTraceNamesItsTimeZeroOnTheMonotonicClock) {
  support::TempDir dir;
  std::string path = dir.file("trace.vcd");
  g_settings.sim_trace = path;
  int64_t before_setup = monotonic_ns();
  ASSERT_EQ(wiringPiSetup(), 0);
  int64_t after_setup = monotonic_ns();
  pinMode(5, OUTPUT);
  pinMode(21, PWM_OUTPUT);
  softPwmCreate(27, 0, 100);

  // One traced write: the lambdas capture nothing, so they convert to plain function pointers, and
  // the loop below fills in before and after around the call.
  struct Write {
    const char* signal;
    void (*write)();
    long value;
    int64_t before = 0, after = 0;
  };
  // The two pwm21 writes use different values because each change is later looked up by its value,
  // and the first match is taken.
  Write writes[] = {
      {"gpio5", [] { digitalWrite(5, 1); }, 1},
      {"pwm21", [] { pwmWrite(21, 71); }, 71},
      {"softpwm27", [] { softPwmWrite(27, 40); }, 40},
      {"pwm21", [] { pwmWrite(21, 89); }, 89},
  };
  for (Write& w : writes) {
    delayMicroseconds(300);  // each change at a time of its own
    w.before = monotonic_ns();
    w.write();
    w.after = monotonic_ns();
  }

  std::string text = support::read_file(path);
  std::smatch zero_text;
  std::string header = text.substr(0, text.find("$enddefinitions"));
  ASSERT_TRUE(std::regex_search(header, zero_text, std::regex(R"(\$comment monotonic_ns (\d+) \$end\n)"))) << header;
  int64_t zero = std::stoll(zero_text[1]);
  // The zero must have been taken during wiringPiSetup(), so it lies between the readings on
  // either side of that call.
  EXPECT_GE(zero, before_setup);
  EXPECT_LE(zero, after_setup);

  auto vcd = support::read_vcd(path);
  for (const Write& w : writes) {
    const auto& changes = vcd[w.signal];
    auto change = std::find_if(changes.begin(), changes.end(), [&](const support::Change& c) { return c.value == w.value; });
    ASSERT_NE(change, changes.end()) << w.signal << " never became " << w.value;
    int64_t at = zero + static_cast<int64_t>(change->t) * 1000;
    // Trace times are whole microseconds. A write 5400 ns after the zero, traced as 5, gives zero
    // + 5000, which can precede a before reading of zero + 5300; adding 1000 makes up for that.
    // The upper bound needs no allowance, as dropping the fraction only moves a time earlier.
    EXPECT_GT(at + 1000, w.before) << w.signal << "=" << w.value;
    EXPECT_LE(at, w.after) << w.signal << "=" << w.value;
  }
}

TEST_F(SimBoard, ATraceThatCannotBeOpenedFailsSetUp) {
  // The directory does not exist, so the file cannot be created; the message on stderr must name
  // the setting at fault.
  g_settings.sim_trace = "/nonexistent-dir/trace.vcd";
  testing::internal::CaptureStderr();
  EXPECT_EQ(wiringPiSetup(), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("sim_trace"), std::string::npos);
}

TEST_F(SimBoard, ShortDelaysLastAtLeastTheirLength) {
  for (unsigned us : {5u, 80u, 150u, 2000u}) {
    auto start = std::chrono::steady_clock::now();
    delayMicroseconds(us);
    // Only the lower bound is checked, since the scheduler may stretch any delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(us));
  }
}

}  // namespace
