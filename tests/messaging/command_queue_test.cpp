// Commands that wait for the command thread: only the newest of each target counts.
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <thread>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "board/sim.h"
#include "logging/log.h"
#include "identity/judg.h"
#include "messaging/command_queue.h"
#include "messaging/mqtt.h"
#include "settings/settings.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

// Fills the record in the order that command_decode gives it: type, mode, value. No expiry is set
// here, so a test that needs one sets it on the returned command.
PendingCommand drive(uint8_t mode, uint8_t value) {
  PendingCommand c;
  c.motion.kind = MotionCommand::Kind::kDrive;
  c.motion.record[0] = 3;
  c.motion.record[1] = mode;
  c.motion.record[2] = value;
  return c;
}

// Only slots 1 and 2 are filled, with the pin number and its level. Slot 1 also tells one pin's
// commands from another's, since 23 and 24 are kept side by side.
PendingCommand pin(uint8_t number, uint8_t level) {
  PendingCommand c;
  c.motion.kind = MotionCommand::Kind::kPin;
  c.motion.record[1] = number;
  c.motion.record[2] = level;
  return c;
}

// Starts the real command thread but holds it, so commands pile up and can be counted before any
// of them runs. A test sets expected_applied, then calls release_and_drain and reads the journal.
class Waiting : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir.path());
    actuation_start(*model_row_for("0101"));
    topics_name("AB0101CDEFGHIJ");
    ASSERT_TRUE(command_thread_start());
    // The hold must come before the first command_put. Otherwise the thread could take a command
    // before its newer rival arrives, and the counts would depend on timing.
    command_hold(true);
    sim::journal_enable(true);
    sim::journal_clear();
  }
  // The thread is stopped first, so it is no longer running when the clock is put back and the log
  // closed.
  void TearDown() override {
    command_thread_stop();
    command_clock_set(nullptr);
    my_log_close();
  }
  void release_and_drain() {
    command_hold(false);
    ASSERT_TRUE(support::wait_until([] { return command_waiting() == 0; }));
    // The last one taken may still be applying.
    ASSERT_TRUE(support::wait_until([&] { return applied() == expected_applied; }));
  }
  // Counts over the whole log of the test, so expected_applied is a running total and not the
  // number since the last release.
  int applied() {
    return support::log_count(dir.path(), "DEBUG", "进入pwm控制") + support::log_count(dir.path(), "DEBUG", "进入引脚控制");
  }
  int superseded() { return support::log_count(dir.path(), "DEBUG", "Command superseded: a newer drive command arrived while it waited") +
                            support::log_count(dir.path(), "DEBUG", "Command superseded: a newer pin command arrived while it waited"); }
  int expected_applied = 0;
  support::TempDir dir;
};

TEST_F(Waiting, ANewerCommandSupersedesAnOlderOneForTheSameTarget) {
  command_put(drive(1, 50));   // throttle 71, superseded
  command_put(drive(1, 120));  // 65, superseded
  command_put(pin(23, 1));     // superseded by the next
  command_put(pin(23, 0));
  command_put(pin(24, 1));     // another pin: kept
  command_put(drive(1, 200));  // 55
  // Six commands went in and three were replaced, which leaves pin 23 at 0, pin 24 at 1 and the
  // drive with 200.
  EXPECT_EQ(command_waiting(), 3);
  EXPECT_EQ(superseded(), 3);
  EXPECT_TRUE(sim::journal().empty());
  expected_applied = 3;
  // A replacement takes the newer command's place in the order: a drive was put first, yet its
  // newest came sixth, so pwmWrite ends the list.
  release_and_drain();
  // In the order the newest of each arrived.
  EXPECT_EQ(sim::journal_of({"digitalWrite", "pwmWrite"}),
            (std::vector<std::string>{"digitalWrite(23,0)", "digitalWrite(24,1)", "pwmWrite(21,55)"}));
}

TEST_F(Waiting, ACommandThatExpiresWhileItWaitsIsDropped) {
  PendingCommand soon = drive(1, 50);
  soon.expires = std::chrono::steady_clock::now() + 50ms;
  command_put(soon);
  PendingCommand later = pin(23, 1);
  later.expires = std::chrono::steady_clock::now() + 1h;
  command_put(later);
  // Waits on the real clock until the 50 ms are over. A release before that could still apply the
  // drive and write to pin 21.
  ASSERT_TRUE(support::wait_until([&] { return std::chrono::steady_clock::now() > soon.expires; }));
  expected_applied = 1;
  release_and_drain();
  EXPECT_TRUE(support::log_has(dir.path(), "WARN", "Command dropped: its drive command expired while it waited"));
  EXPECT_EQ(sim::journal_of({"digitalWrite", "pwmWrite"}), (std::vector<std::string>{"digitalWrite(23,1)"}));
}

TEST_F(Waiting, AfterTheHaltWaitingCommandsMoveNothing) {
  command_put(drive(1, 50));
  command_put(pin(23, 1));
  actuation_halt();
  // Cleared after the halt, so that pin writes made by the halt itself do not count as commands
  // that got through.
  sim::journal_clear();
  expected_applied = 0;  // refused: nothing applied, nothing logged as applied
  release_and_drain();
  EXPECT_TRUE(sim::journal().empty());
}

}  // namespace

namespace {

// The expiry comes from the message's MQTT 5 property, as the client callback reads it.
TEST_F(Waiting, TheMessageExpiryPropertyBoundsTheWait) {
  std::string payload = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":1,"val":50},"pin_setctrl":{}}})";
  std::string topic = "app2dev/AB0101CDEFGHIJ";
  // A negative expiry leaves the property list null, which is how a message without the property
  // arrives. The list stays the caller's, so it is freed after the callback returns.
  auto deliver = [&](int expiry_s) {
    struct mosquitto_message m {};
    m.topic = topic.data();
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    mosquitto_property* props = nullptr;
    if (expiry_s >= 0) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s);
    on_message_v5(nullptr, nullptr, &m, props);
    mosquitto_property_free_all(&props);
  };
  // Puts the start an hour back so that the quiet time after a start is over and the message is
  // not dropped as stale.
  mqtt_mark_start(std::chrono::steady_clock::now() - 1h);
  deliver(1);
  EXPECT_EQ(command_waiting(), 1);
  // Held past its expiry in the unit: its clock a second and a half on.
  command_clock_set([] { return std::chrono::steady_clock::now() + 1500ms; });
  expected_applied = 0;
  command_hold(false);
  ASSERT_TRUE(support::wait_until([] { return command_waiting() == 0; }));
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "WARN", "Command dropped: its drive command expired while it waited"); }));
  EXPECT_TRUE(sim::journal_of({"pwmWrite"}).empty());
  // Without the property it waits as long as it must.
  command_clock_set(nullptr);
  // Held again before the second delivery, so that it waits in the queue like the first. The clock
  // was put back just before, so only the absent property differs.
  command_hold(true);
  deliver(-1);
  expected_applied = 1;
  release_and_drain();
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

}  // namespace
