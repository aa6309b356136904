/*
 * Feeds raw JSON payloads to handle_command, or whole messages to on_message, and checks the
 * effects: pin writes in the simulated board's journal, the record in gvalt, the counter
 * gPwmCount, log lines and files. Tests that look at the journal set up the model first and enable
 * the journal afterwards, so only writes caused by the command are seen. Pin 21 rests at 75 after
 * car_Init_0101, so 71, 65, 55 or 80 there shows which drive command got through. The record, the
 * counter and the settings are globals, so a test sets the values it compares against before it
 * sends. The last two tests leave commands aside and take the client through creation, a refused
 * connection and cleaning.
 */
#include <cJSON.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cstring>
#include <random>

#include "actuation/car.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "actuation/tank.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt.h"
#include "settings/settings.h"
#include "support.h"
#include "supervision/thread_main.h"

namespace {

class Commands : public ::testing::Test {
 protected:
  // Rebooting is replaced by an echo that appends a line to a file in the temporary directory, so
  // a test can tell whether and how often it ran. The start is put 100 seconds back to lie outside
  // the quiet time that on_message applies.
  void SetUp() override {
    support::start_logging(dir.path());
    g_settings.reboot_command = "echo reboot >> " + dir.file("reboots");
    g_settings.browser = "/bin/true";
    topics_name("AB0101CDEFGHIJ");
    mqtt_mark_start(std::chrono::steady_clock::now() - std::chrono::seconds(100));
  }
  void TearDown() override { my_log_close(); }
  // Passes the length along with the pointer, so payloads holding a NUL byte or longer than their
  // first line arrive whole. Effects are checked right after it returns; no command thread is
  // started here.
  Reply send(const std::string& payload) { return handle_command(payload.data(), static_cast<int>(payload.size())); }
  bool logged(const std::string& level, const std::string& message) {
    return support::log_has(dir.path(), level, message);
  }
  int lines() { return static_cast<int>(support::log_lines(dir.path()).size()); }
  // The type is spliced in as unquoted text, which lets a test send 3.9 as a number. The empty
  // pin_setctrl has to be there: without it the message is refused with code 2.
  static std::string drive(int mode, int val, const std::string& type = "3") {
    return R"({"head":{"message_type":)" + type + R"(},"body":{"pwm_ctrl":{"mode":)" + std::to_string(mode) +
           R"(,"type":1,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
  }
  // The value is text for the same reason, and the empty pwm_ctrl must be present although a pin
  // command takes nothing from it.
  static std::string pin(int pin, const std::string& val) {
    return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
           R"(,"val":)" + val + "}}}";
  }
  support::TempDir dir;
};

// One payload that lacks part of the expected structure, with the code number the log line must
// carry.
struct Refusal {
  const char* name;
  const char* payload;
  int code;
};

class PresenceRules : public Commands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PresenceRules, LogTheirCodeAndDoNothing) {
  car_Init_0101();
  sim::journal_enable(true);
  // A value that a handled command would reset to 0, so finding 9 afterwards shows that the
  // refusal came before that step.
  gPwmCount = 9;
  send(GetParam().payload);
  EXPECT_TRUE(logged("DEBUG", "没有接收到控制信息，代码编号：" + std::to_string(GetParam().code)));
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(gPwmCount.load(), 9);
  // Holds even for payloads such as NoBody that carry message_type 3: a refused message does not
  // leave its own type behind.
  EXPECT_EQ(gmessage_type, 10086);
}

// The head is judged before the body: an empty object lacks both and gives 3, not 1. Code 1 stands
// for a body that is absent or not an object, code 2 for an absent pwm_ctrl or pin_setctrl,
// whichever type the message has.
INSTANTIATE_TEST_SUITE_P(
    Messages, PresenceRules,
    ::testing::Values(
        Refusal{"NoKeysAtAll", R"({})", 3}, Refusal{"HeadNotAnObject", R"({"head":3,"body":{}})", 3},
        Refusal{"MessageTypeAString", R"({"head":{"message_type":"3"},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", 3},
        Refusal{"NoMessageType", R"({"head":{},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", 3},
        Refusal{"NoBody", R"({"head":{"message_type":3}})", 1},
        Refusal{"BodyAnArray", R"({"head":{"message_type":3},"body":[]})", 1},
        Refusal{"NoPinSetctrl", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":1,"val":100}}})", 2},
        Refusal{"NoPwmCtrl", R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":5,"val":1}}})", 2}),
    [](const auto& info) { return info.param.name; });

// Follows one drive command through all its effects: the record holds type, mode and value, the
// counter falls from 6 to 0, and exactly one PWM write is made.
TEST_F(Commands, ADriveCommandFillsTheRecordResetsTheCounterAndDrives) {
  car_Init_0101();
  sim::journal_enable(true);
  gPwmCount = 6;
  send(drive(1, 50));
  EXPECT_EQ(gvalt[0], 1);
  EXPECT_EQ(gvalt[1], 1);
  EXPECT_EQ(gvalt[2], 50);
  EXPECT_EQ(gvalt[3], 0);
  EXPECT_EQ(gPwmCount.load(), 0);
  EXPECT_EQ(sim::journal(), std::vector<std::string>{"pwmWrite(21,71)"});
  for (const char* line : {"message_type: 3", "typeTemp:1", "modeTemp:1", "valTemp:50", "进入pwm控制"})
    EXPECT_TRUE(logged("DEBUG", line)) << line;
}

// A number as written in the JSON text and the byte that must end up in the record.
struct Cut {
  const char* text;
  int byte;
};

class EightBits : public Commands, public ::testing::WithParamInterface<Cut> {};

// Checks the record alone, so no model is set up and no pin is looked at.
TEST_P(EightBits, NumbersAreCutToTheirLowByte) {
  send(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":0,"val":)" + std::string(GetParam().text) +
       R"(},"pin_setctrl":{}}})");
  EXPECT_EQ(gvalt[2], GetParam().byte);
}

// The fraction goes first, then all but the low eight bits: 300 - 256 = 44, -1 becomes 255, and
// -0.5 becomes 0. 1e12 is a multiple of 256 and would give 0 if cut directly; it gives 255 because
// cJSON first limits its integer to the largest int, whose low byte is all ones.
INSTANTIATE_TEST_SUITE_P(Values, EightBits,
                         ::testing::Values(Cut{"300", 44}, Cut{"-1", 255}, Cut{"255", 255}, Cut{"256", 0}, Cut{"7.9", 7},
                                           Cut{"-0.5", 0}, Cut{"1e12", 255}));

// Type 3.9 is handled as type 3, a drive. Mode 2 with 100 moves pin 21 above its resting 75, where
// mode 1 moves it below.
TEST_F(Commands, AFractionalMessageTypeIsTakenAsItsInteger) {
  car_Init_0101();
  send(drive(2, 100, "3.9"));
  EXPECT_EQ(gmessage_type, 3);
  EXPECT_EQ(sim::pin(21).pwm, 80);
}

// cJSON's plain object lookup ignores case, and senders may depend on that. A switch to the
// case-sensitive lookup would make this message look as if it had no head at all.
TEST_F(Commands, KeysAreFoundWhateverTheirCase) {
  car_Init_0101();
  send(R"({"HEAD":{"Message_Type":3},"Body":{"PWM_CTRL":{"MODE":1,"Type":1,"VAL":200},"Pin_SetCtrl":{}}})");
  EXPECT_EQ(sim::pin(21).pwm, 55);
}

struct PinCase {
  const char* val;
  int level;
};

class PinLevels : public Commands, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinLevels, AnyNonZeroLowByteSwitchesOn) {
  car_Init_0101();
  // The pin starts high, so the two cases that expect 0 can only pass if the command wrote to it.
  // For the cases that expect 1, the record and the log line give the proof.
  digitalWrite(5, 1);
  send(pin(5, GetParam().val));
  EXPECT_EQ(sim::pin(5).level, GetParam().level);
  EXPECT_EQ(gvalt[2], GetParam().level);
  EXPECT_TRUE(logged("DEBUG", "进入引脚控制"));
}

// 256 switches the pin off because its low byte is 0, while 7 is stored as 1: the cut to a byte
// comes before the test for non-zero.
INSTANTIATE_TEST_SUITE_P(Values, PinLevels,
                         ::testing::Values(PinCase{"1", 1}, PinCase{"7", 1}, PinCase{"256", 0}, PinCase{"0", 0}));

// The record and the counter are updated even though the pin is not driven: gvalt[1] holds 4 and
// the counter falls from 8 to 0. The check for a registered pin therefore stops the write alone,
// not the handling.
TEST_F(Commands, APinCommandReachesOnlyRegisteredPins) {
  car_Init_0101();
  sim::journal_enable(true);
  gPwmCount = 8;
  send(pin(4, "1"));  // not an output of this model
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(gPwmCount.load(), 0);
  EXPECT_EQ(gvalt[1], 4);
}

// Pin 21 carries the PWM signal on the 0101 car, but here it takes a level like other outputs. A
// drive command is still accepted and resets the counter from 7 to 0 without a pin write.
TEST_F(Commands, Tank0201ResetsTheCounterWithoutMoving) {
  tank_Init_0201();
  sim::journal_enable(true);
  gPwmCount = 7;
  send(drive(1, 100));
  EXPECT_EQ(gPwmCount.load(), 0);
  EXPECT_TRUE(sim::journal().empty());
  send(pin(21, "1"));  // a plain output on this model
  EXPECT_EQ(sim::pin(21).level, 1);
}

// One payload with an unusable item and the exact warning it must produce.
struct Dropped {
  const char* name;
  const char* payload;
  const char* warning;
};

class UnsoundItems : public Commands, public ::testing::WithParamInterface<Dropped> {};

// Unlike a command for an unregistered pin, these leave the counter at 9: the items are checked
// before anything is changed, so a half-valid command has no partial effect.
TEST_P(UnsoundItems, DropTheMessageWhole) {
  car_Init_0101();
  sim::journal_enable(true);
  gPwmCount = 9;
  send(GetParam().payload);
  EXPECT_TRUE(logged("WARN", GetParam().warning)) << support::read_file(dir.file("log/log.log"));
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(gPwmCount.load(), 9);
  EXPECT_FALSE(logged("DEBUG", "进入pwm控制"));
  EXPECT_FALSE(logged("DEBUG", "进入引脚控制"));
}

// Absent and wrong are told apart: a message without pwm_ctrl is refused with code 2, while one
// whose pwm_ctrl is 5 or whose pin_setctrl is null gets a warning. Items are required only in the
// object that the message type uses, so the empty pwm_ctrl beside a pin command is accepted. A
// malformed device_id is dropped without a head being needed.
INSTANTIATE_TEST_SUITE_P(
    Messages, UnsoundItems,
    ::testing::Values(
        Dropped{"PwmCtrlNotAnObject", R"({"head":{"message_type":3},"body":{"pwm_ctrl":5,"pin_setctrl":{}}})",
                "Command dropped: pwm_ctrl is not an object"},
        Dropped{"ModeMissing", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"val":9},"pin_setctrl":{}}})",
                "Command dropped: pwm_ctrl.mode is missing"},
        Dropped{"ValAString", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":1,"val":"9"},"pin_setctrl":{}}})",
                "Command dropped: pwm_ctrl.val is not a number"},
        Dropped{"TypeTrue", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":true,"val":9},"pin_setctrl":{}}})",
                "Command dropped: pwm_ctrl.type is not a number"},
        Dropped{"PinSetctrlNull", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":null}})",
                "Command dropped: pin_setctrl is not an object"},
        Dropped{"PinMissing", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"val":1}}})",
                "Command dropped: pin_setctrl.pin is missing"},
        Dropped{"RenameNotAnObject", R"({"device_id":"AB0202CDEFGHIJ"})",
                "Command dropped: device_id must be an object holding the strings id and date"},
        Dropped{"RenameIdANumber", R"({"device_id":{"id":12345678901234,"date":"202612211015"}})",
                "Command dropped: device_id must be an object holding the strings id and date"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Commands, AnotherMessageTypeIsAcceptedAndDoesNothing) {
  car_Init_0101();
  sim::journal_enable(true);
  send(drive(1, 100, "7"));
  EXPECT_TRUE(logged("DEBUG", "message_type: 7"));
  // An unknown type is not a refusal, so the line with a code must not appear, not even with code
  // 0.
  EXPECT_FALSE(logged("DEBUG", "没有接收到控制信息，代码编号：0"));
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(gmessage_type, 7);
}

TEST_F(Commands, TypeOneRunsTheRebootCommand) {
  send(drive(0, 0, "1"));
  // The echo appends, so an exact match with a single line also shows that the command ran just
  // once.
  EXPECT_EQ(support::read_file(dir.file("reboots")), "reboot\n");
  EXPECT_TRUE(logged("DEBUG", "重启成功"));
}

// The reboot command runs before the goodbye: one that fails leaves the unit online and says why.
TEST_F(Commands, AFailedRebootCommandIsReportedAndChangesNothing) {
  // The second command makes the shell kill itself, as $$ is its own process number. That covers
  // an end by signal, which has no exit status and needs its own message.
  struct Case {
    const char* command;
    const char* line;
  } cases[] = {{"exit 3", "Reboot command exited with status 3: the unit stays online"},
               {"kill -KILL $$", "Reboot command was killed by Killed: the unit stays online"}};
  for (const Case& c : cases) {
    g_settings.reboot_command = c.command;
    Reply r = send(drive(0, 0, "1"));
    EXPECT_TRUE(r.later);
    EXPECT_TRUE(logged("ERROR", c.line)) << c.command;
    // Checked after each case against the same growing log, so a success line from either of them
    // would be caught.
    EXPECT_FALSE(logged("DEBUG", "重启成功"));
  }
}

// What a sender writes reaches the log only as an excerpt: no line of its own, no escape.
TEST_F(Commands, OutsideTextsCannotForgeALogLine) {
  // The doubled backslashes put JSON escapes into the payload. The parser turns them into a real
  // newline and a real escape byte, so the threat to the log appears only after decoding and raw
  // text checks would miss it.
  const std::string forged = "x\\n2026-12-24 10:00:00.000 [FATAL] forged\\u001b[31m";
  send(R"({"down":{"site":{"name":")" + forged + R"(","url":")" + forged + R"("},"type":{"suf":")" + forged +
       R"(","sername":")" + forged + R"("}},"head":{"message_type":9},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})");
  // The ID file has to exist for a rename to get further than looking for it, so the hostile id
  // and date are tried on that path too.
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  send(R"({"device_id":{"id":")" + forged + R"(","date":")" + forged + R"("}})");
  ASSERT_TRUE(support::wait_until([&] { return logged("DEBUG", "接收到dowwnload下载"); }));
  for (const std::string& line : support::log_lines(dir.path())) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // Searching backwards from position 0 is a test for the start of the line: the forged time
    // stamp may appear inside a line but must not begin one.
    EXPECT_NE(line.rfind("2026-12-24 10:00:00.000", 0), 0u) << "a forged line: " << line;
  }
  // Both control characters must show as printable text: the newline as a backslash and n, the
  // escape byte as \x1B.
  EXPECT_TRUE(logged("DEBUG", "Site Name: x\\n2026-12-24 10:00:00.000 [FATAL] forged\\x1B[31m"))
      << support::read_file(dir.file("log/log.log"));
}

TEST_F(Commands, TypeTwoRefreshesTheCameraPage) {
  send(drive(0, 0, "2"));
  EXPECT_TRUE(logged("DEBUG", "刷新成功"));
}

// One payload holds a rename and a valid drive command. The rename is carried out in full, down to
// the reboot, and the control part is not even read, as the missing message_type line shows.
TEST_F(Commands, ARenameWinsOverControlKeys) {
  car_Init_0101();
  sim::journal_enable(true);
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  send(R"({"device_id":{"id":"XY0202CDEFGHIJ","date":"202612211015"},"head":{"message_type":3},)"
       R"("body":{"pwm_ctrl":{"mode":1,"type":1,"val":100},"pin_setctrl":{}}})");
  // The new ID is written without a newline, while the backup, named after the date in the
  // message, keeps the old content with its newline.
  EXPECT_EQ(support::read_file(dir.file("Deviceld.txt")), "XY0202CDEFGHIJ");
  EXPECT_EQ(support::read_file(dir.file("deviceback/Deviceld.txt.202612211015")), "AB0101CDEFGHIJ\n");
  EXPECT_EQ(support::read_file(dir.file("reboots")), "reboot\n");
  for (const char* line : {"设备ID: XY0202CDEFGHIJ", "日期: 202612211015", "接收到设备号更改"})
    EXPECT_TRUE(logged("DEBUG", line)) << line;
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_FALSE(logged("DEBUG", "message_type: 3"));
}

// A description does not end the handling: the message is still searched for a control command,
// and having no head it also logs code 3.
TEST_F(Commands, ADownloadDescriptionIsOnlyLogged) {
  send(R"({"down":{"site":{"name":"maps","url":"https://example.invalid/m.bin"},"type":{"suf":"bin","sername":"map"}}})");
  for (const char* line : {"Site Name: maps", "Site URL: https://example.invalid/m.bin", "Type Suf: bin",
                           "Type Sername: map", "接收到dowwnload下载", "没有接收到控制信息，代码编号：3"})
    EXPECT_TRUE(logged("DEBUG", line)) << line;
  // A name that is a number is passed over. The receipt line is logged a second time, but the
  // count of site names stays at 1.
  send(R"({"down":{"site":{"name":1,"url":"u"}}})");
  EXPECT_EQ(support::log_count(dir.path(), "DEBUG", "接收到dowwnload下载"), 2);
  EXPECT_EQ(support::log_count(dir.path(), "DEBUG", "Site Name: maps"), 1);
}

TEST_F(Commands, TextThatIsNotJsonIsLoggedWhereParsingStopped) {
  const char* text = R"({"head":{"message_type":3}, oops})";
  send(text);
  // Where the JSON library itself says parsing stopped.
  EXPECT_EQ(cJSON_Parse(text), nullptr);
  // cJSON keeps the position of its latest failure in a global, as a pointer into the parsed text.
  // The text must therefore still exist here, and no other parse may come between.
  EXPECT_TRUE(logged("ERROR", std::string("Error before: [") + cJSON_GetErrorPtr() + "]"));
}

// A text cut short shows the empty rest, as the JSON library's own parse of the string does.
TEST_F(Commands, TextCutShortShowsTheEmptyRest) {
  // Four of the five texts end too early and show nothing between the brackets; x is wrong at its
  // first character, so that character is shown.
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {{R"({"head":)", ""}, {"{", ""}, {R"({"head":{"message_type":3})", ""}, {"[1,", ""}, {"x", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Several cases produce the identical line, so only the difference in the count proves that
    // this one logged it. A plain search would be satisfied by the case before.
    int before = support::log_count(dir.path(), "ERROR", std::string("Error before: [") + c.shown + "]");
    send(c.text);
    EXPECT_EQ(support::log_count(dir.path(), "ERROR", std::string("Error before: [") + c.shown + "]"), before + 1);
  }
}

// What a payload puts in the log is a bounded excerpt on one line: no forged line, no flood.
TEST_F(Commands, AnInvalidPayloadReachesTheLogAsABoundedExcerpt) {
  int before = lines();
  // Here the newline is a raw byte in the payload, not a JSON escape, and the tail makes the text
  // more than 10000 bytes long. One added line of under 400 characters shows both the escaping and
  // the bound.
  send("x\n2026-12-22 10:00:00.000 [FATAL] forged line" + std::string(10000, 'y'));
  EXPECT_EQ(lines(), before + 1);
  std::string last = support::log_lines(dir.path()).back();
  EXPECT_NE(last.find("[ERROR] Error before: [x\\n2026-12-22"), std::string::npos) << last;
  EXPECT_NE(last.find(" more bytes)]"), std::string::npos) << last;
  EXPECT_LT(last.size(), 400u);
}

TEST_F(Commands, APayloadAboveTheSizeLimitIsDroppedBeforeItIsRead) {
  car_Init_0101();
  g_settings.command_max_bytes = 200;
  std::string padded = drive(1, 50);
  // The spaces go in before the last brace, where JSON allows them, so the padded text remains a
  // valid command. A length equal to the limit is accepted, one byte more is not.
  padded.insert(padded.size() - 1, std::string(200 - padded.size(), ' '));  // exactly the limit
  ASSERT_EQ(padded.size(), 200u);
  send(padded);
  EXPECT_EQ(sim::pin(21).pwm, 71);
  std::string over = drive(1, 120);
  over.insert(over.size() - 1, std::string(201 - over.size(), ' '));
  send(over);
  EXPECT_TRUE(logged("WARN", "Command dropped: 201 bytes, more than command_max_bytes (200)"));
  // Still the 71 of the first command; the oversized one would have set 65.
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

// A null pointer is dropped even with a length of 5, so the length alone must not decide whether
// the payload is read. Neither call leaves a log line, unlike other texts that are not JSON.
TEST_F(Commands, AnEmptyPayloadIsDroppedSilently) {
  int before = lines();
  handle_command("", 0);
  handle_command(nullptr, 5);
  EXPECT_EQ(lines(), before);
}

// The buffer goes on after the message, and only the length says where it ends. Reading up to a
// terminating NUL would take in the trailing text.
TEST_F(Commands, APayloadIsReadOnlyWithinItsLength) {
  car_Init_0101();
  std::string payload = drive(1, 50) + "garbage that is not part of the message";
  handle_command(payload.data(), static_cast<int>(drive(1, 50).size()));
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

// Sends through the client callback instead of straight to the handler, because the quiet time and
// the retained flag are judged there.
class Arrival : public Commands {
 protected:
  // The message points into strings that live only for this call, so the callback must be done
  // with them when it returns.
  void deliver(const std::string& payload, bool retain = false) {
    struct mosquitto_message m {};
    std::string topic = TOPIC;
    m.topic = topic.data();
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.retain = retain;
    on_message(nullptr, nullptr, &m);
  }
};

TEST_F(Arrival, MessagesWithinTheQuietTimeOfTheStartAreDropped) {
  using std::chrono::seconds;
  auto now = std::chrono::steady_clock::now;
  // Each limit is tried one second to either side, which keeps a slow run from changing the
  // outcome. A quiet time of 0 lets a message through at the very start.
  struct Case {
    int quiet_s;
    seconds since_start;
    bool dropped;
  } cases[] = {{4, seconds(0), true}, {4, seconds(3), true}, {4, seconds(5), false},
               {0, seconds(0), false}, {10, seconds(9), true}, {10, seconds(11), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quiet_s) + " s quiet, " + std::to_string(c.since_start.count()) + " s after");
    // Repeated for each case to bring pin 21 back to 75. Without it, the 71 left by an accepted
    // message would spoil the check in the next case that expects a drop.
    car_Init_0101();
    g_settings.command_quiet_s = c.quiet_s;
    // The log grows over all the cases, so the warning is counted before and after instead of just
    // looked for.
    int warned = support::log_count(dir.path(), "WARN", "正在处理过期消息");
    mqtt_mark_start(now() - c.since_start);
    deliver(drive(1, 50));
    EXPECT_EQ(support::log_count(dir.path(), "WARN", "正在处理过期消息") - warned, c.dropped ? 1 : 0);
    EXPECT_EQ(sim::pin(21).pwm, c.dropped ? 75 : 71);
  }
}

// The wall clock of a board without a real-time clock steps when NTP sets it: the quiet time
// is counted on the monotonic clock, so a step back does not make the unit deaf.
TEST_F(Arrival, AWallClockStepDoesNotStretchTheQuietTime) {
  car_Init_0101();
  // Measured by the wall clock, the start now lies 3600 seconds ahead and the elapsed time is
  // negative, which would count as quiet. The monotonic start set 100 seconds back is what has to
  // decide.
  gStart = time(nullptr) + 3600;  // the wall clock went back an hour since the start
  deliver(drive(1, 50));
  EXPECT_FALSE(logged("WARN", "正在处理过期消息"));
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

// A broker hands a retained message to each new subscriber, so an old drive command would run
// again on every reconnect. The same payload without the flag then moves the pin, which shows that
// the flag alone made the difference.
TEST_F(Arrival, ARetainedCommandIsIgnored) {
  car_Init_0101();
  deliver(drive(1, 50), true);
  EXPECT_TRUE(logged("WARN", "Ignored a retained command on app2dev/AB0101CDEFGHIJ"));
  EXPECT_EQ(sim::pin(21).pwm, 75);
  deliver(drive(1, 50), false);
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

// Malformed and hostile payloads: nothing may crash or read past the payload (run under the
// sanitizers), and nothing but a well-formed drive or pin command may move a pin.
TEST_F(Commands, MalformedPayloadsNeverCrash) {
  car_Init_0101();
  my_log_close();  // thousands of lines would only slow this down
  // One valid or nearly valid text for each path: drive, pin, rename, download and wrongly typed
  // controls. Changes to these reach deeper than pure noise, which would mostly stop in the
  // parser.
  std::vector<std::string> seeds = {
      drive(1, 100), pin(5, "1"), R"({"device_id":{"id":"AB0202CDEFGHIJ","date":"x/y"}})",
      R"({"down":{"site":{"name":"a","url":"b"},"type":{"suf":"c","sername":"d"}}})",
      R"({"head":{"message_type":2},"body":{"pwm_ctrl":[],"pin_setctrl":"x"}})"};
  // A fixed seed gives the same sequence on each run, so a failing payload can be produced again.
  std::mt19937 random(12345);
  // Extremes that random edits hardly reach: 5000 open brackets for nesting depth, a NUL as the
  // first byte, and 1e400, which is too large for a double.
  std::vector<std::string> cases = {"", "{", "}", "[]", "null", "\"str\"", "{\"head\":", std::string(5000, '['),
                                    std::string(1, '\0') + "{}", "{\"head\":{\"message_type\":1e400}}"};
  for (const std::string& seed : seeds) {
    // Runs up to and including the full length, so both the empty text and the unchanged seed are
    // among the cases.
    for (size_t cut = 0; cut <= seed.size(); ++cut) cases.push_back(seed.substr(0, cut));
    for (int i = 0; i < 300; ++i) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the length, which is valid for inserting but not for erasing or
        // overwriting; hence the checks below. Adding 1 also keeps the divisor above zero once
        // edits have emptied the string.
        size_t at = random() % (s.size() + 1);
        switch (random() % 3) {
          case 0: s.insert(s.begin() + at, static_cast<char>(random() % 256)); break;
          case 1: if (at < s.size()) s.erase(at, 1); break;
          default: if (at < s.size()) s[at] = static_cast<char>(random() % 256); break;
        }
      }
      cases.push_back(s);
    }
  }
  // The ID file is absent, so no rename among them can reboot.
  for (const std::string& c : cases) handle_command(c.data(), static_cast<int>(c.size()));
  // The handler is still sound afterwards.
  send(drive(1, 50));
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

}  // namespace

namespace {

// Cleaning destroys the client and sets the shared pointer to null, so later users of mosq can see
// that it is gone. A second call with null must do nothing.
TEST(Client, IsCreatedOnceAndCleanedUp) {
  support::TempDir dir;
  support::start_logging(dir.path());
  ASSERT_EQ(mqtt_init(), 0);
  struct mosquitto* m = mosq.load();
  ASSERT_NE(m, nullptr);
  mqtt_clean(m);
  EXPECT_EQ(mosq.load(), nullptr);
  EXPECT_TRUE(support::log_has(dir.path(), "NOTICE", "清理成功"));
  mqtt_clean(nullptr);  // nothing to clean
  my_log_close();
}

// A refused connection shows in rc and in a warning, but does not destroy the client. It still has
// to be cleaned up by the caller, as is done here.
TEST(Client, AConnectStepToNowhereIsLoggedAndKeepsTheClient) {
  support::TempDir dir;
  support::start_logging(dir.path());
  g_settings.broker_port = support::free_port();  // nothing listens there
  ASSERT_EQ(mqtt_init(), 0);
  mqtt_create(mosq.load());
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(support::log_has(dir.path(), "WARN", "Failed to connect to broker: Connection refused"));
  EXPECT_NE(mosq.load(), nullptr);
  mqtt_clean(mosq.load());
  my_log_close();
}

}  // namespace
