// Decoding: each payload read once into a value, with nothing logged or done.
#include <gtest/gtest.h>

#include <string>

#include "messaging/decode.h"
#include "support.h"

namespace {

using K = Command::Kind;

// One payload and all that decoding must say about it. A structure of 0 means complete; 1, 2 and 3
// match the code numbers that the handler logs for a missing body, control object or head.
struct Case {
  const char* name;
  const char* payload;
  K kind;
  int message_type;
  int structure;
  int problem_code;  // -1: none
  uint8_t record[3];
};

class Decoding : public ::testing::TestWithParam<Case> {};

// Calls the decoder directly with a limit of 1024 bytes, so neither a log nor a model has to be
// set up.
TEST_P(Decoding, GivesTheKindTheRecordAndTheFirstProblem) {
  const Case& c = GetParam();
  std::string payload = c.payload;
  Command d = command_decode(payload.data(), static_cast<int>(payload.size()), 1024);
  EXPECT_EQ(d.kind, c.kind);
  EXPECT_EQ(d.message_type, c.message_type);
  EXPECT_EQ(d.structure, c.structure);
  // A problem code of -1 in the table demands that no problem is found; the reply code is then not
  // looked at.
  EXPECT_EQ(d.problem.found, c.problem_code >= 0);
  if (c.problem_code >= 0) {
    EXPECT_EQ(d.problem.reply.code, c.problem_code) << d.problem.reply.reason;
  }
  // NoBody and NoControls pass this condition too, with an empty record in the table. They
  // therefore demand 0, 0, 0: an incomplete message must not leave values behind.
  if (!d.problem.found && (c.message_type == 3 || c.message_type == 4)) {
    EXPECT_EQ(d.record[0], c.record[0]);
    EXPECT_EQ(d.record[1], c.record[1]);
    EXPECT_EQ(d.record[2], c.record[2]);
  }
}

// An incomplete structure is not a problem in itself: NoBody has structure 1 and no problem code,
// while a drive without its type has structure 0 and kAckBadItem. A device_id makes the message a
// rename whatever its type, and the missing body then no longer counts. A message_type of -1 means
// that none was read.
INSTANTIATE_TEST_SUITE_P(
    Payloads, Decoding,
    ::testing::Values(
        Case{"Empty", "", K::kUnreadable, -1, 0, kAckNotJson, {}},
        Case{"NotJson", "{\"head\":", K::kUnreadable, -1, 0, kAckNotJson, {}},
        Case{"Drive", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":130},"pin_setctrl":{}}})",
             K::kMessage, 3, 0, -1, {1, 2, 130}},
        Case{"PinLevelAnyNonZeroIsOne", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":7}}})",
             K::kMessage, 4, 0, -1, {0, 23, 1}},
        Case{"DriveItemMissing", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"val":1},"pin_setctrl":{}}})",
             K::kMessage, 3, 0, kAckBadItem, {}},
        Case{"NoBody", R"({"head":{"message_type":3}})", K::kMessage, 3, 1, -1, {}},
        Case{"NoControls", R"({"head":{"message_type":4},"body":{"pin_setctrl":{}}})", K::kMessage, 4, 2, -1, {}},
        Case{"NoHead", R"({"body":{}})", K::kMessage, -1, 3, -1, {}},
        // On the command topic every other type is one more message_type, as any other.
        Case{"TypeFive", R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", K::kMessage, 5, 0, -1, {}},
        Case{"TypeSixWithARename", R"({"head":{"message_type":6},"device_id":{"id":"x","date":"y"}})", K::kRename, 6, 0, -1, {}},
        Case{"TypeEight", R"({"head":{"message_type":8,"driver":"alice"}})", K::kMessage, 8, 1, -1, {}},
        Case{"Rename", R"({"device_id":{"id":"AB0101CDEFGHIJ","date":"202612241200"}})", K::kRename, -1, 0, -1, {}},
        Case{"RenameWithoutDate", R"({"device_id":{"id":"AB0101CDEFGHIJ"}})", K::kRename, -1, 0, kAckBadItem, {}}),
    [](const auto& info) { return info.param.name; });

// The 2000 braces are not valid JSON either, so not_json staying false shows that the size check
// came first and the text was not parsed.
TEST(Decode, RefusesALargePayloadBeforeReadingIt) {
  std::string payload(2000, '{');
  Command d = command_decode(payload.data(), static_cast<int>(payload.size()), 1024);
  EXPECT_EQ(d.kind, K::kUnreadable);
  EXPECT_EQ(d.problem.reply.code, kAckTooLarge);
  EXPECT_TRUE(d.problem.logged);
  EXPECT_FALSE(d.not_json);
}

// Guard fields are read from the head even when there is no body, and a fault in them goes to
// guard_problem, apart from the problem of the command itself.
TEST(Decode, KeepsTheGuardsAndTheirProblemApart) {
  std::string ok = R"({"head":{"message_type":3,"driver":"alice","ts":1700000000000,"ttl":500,"seq":7}})";
  Command d = command_decode(ok.data(), static_cast<int>(ok.size()), 1024);
  EXPECT_FALSE(d.guard_problem.found);
  EXPECT_EQ(d.guards.sender, "alice");
  EXPECT_TRUE(d.guards.has_ts && d.guards.has_ttl && d.guards.has_seq);
  // This number does not fit in 32 bits, so it cannot come from cJSON's int value, which stops at
  // 2147483647.
  EXPECT_EQ(d.guards.ts, 1700000000000);
  EXPECT_EQ(d.guards.seq, 7);
  std::string with_epoch = R"({"head":{"message_type":3,"ts":1,"epoch":"0a1b2c3d4e5f6789"}})";
  d = command_decode(with_epoch.data(), static_cast<int>(with_epoch.size()), 1024);
  EXPECT_FALSE(d.guard_problem.found);
  EXPECT_TRUE(d.guards.has_epoch);
  EXPECT_EQ(d.guards.epoch, "0a1b2c3d4e5f6789");
  // Each head part is placed after message_type 3. The first two lack the ts that ttl and epoch
  // depend on; the others have it, so only the form of the epoch is at fault: a number, an empty
  // text, and one with a newline once the JSON escape is decoded.
  struct Bad {
    const char* head;
    const char* reason;
  } bad[] = {
      {R"("ttl":500)", "Command dropped: head.ttl without head.ts"},
      {R"("epoch":"0a1b")", "Command dropped: head.epoch without head.ts"},
      {R"("ts":1,"epoch":7)", "Command dropped: head.epoch is not a string of 1 to 64 letters and digits"},
      {R"("ts":1,"epoch":"")", "Command dropped: head.epoch is not a string of 1 to 64 letters and digits"},
      {R"("ts":1,"epoch":"0a\n1b")", "Command dropped: head.epoch is not a string of 1 to 64 letters and digits"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.head);
    std::string payload = std::string(R"({"head":{"message_type":3,)") + b.head + "}}";
    d = command_decode(payload.data(), static_cast<int>(payload.size()), 1024);
    EXPECT_TRUE(d.guard_problem.found);
    EXPECT_EQ(d.guard_problem.reply.code, kAckBadField);
    EXPECT_EQ(d.guard_problem.reply.reason, b.reason);
  }
}

// The description is kept although the message has no body, so the two results stand side by side
// and the caller can log the one and refuse the other.
TEST(Decode, KeepsADownloadDescriptionToBeLogged) {
  std::string p =
      R"({"down":{"site":{"name":"n","url":"http://x/"},"type":{"suf":".bin","sername":"s"}},"head":{"message_type":9}})";
  Command d = command_decode(p.data(), static_cast<int>(p.size()), 1024);
  EXPECT_TRUE(d.download.present && d.download.site && d.download.type);
  EXPECT_EQ(d.download.site_url, "http://x/");
  EXPECT_EQ(d.download.type_suf, ".bin");
  EXPECT_EQ(d.structure, 1);  // no body
}

// The kind comes from the name passed in, not from the payload. An unreadable payload therefore
// still yields the right kind, with the problem reported beside it.
TEST(Decode, AControlRequestIsNamedByItsTopicAndReadsItsHeadAndBody) {
  using R = ControlRequest::Kind;
  // A null reason means that has_reason must be false. The array [1] is valid JSON but not an
  // object and so counts as a problem, while an unknown name with a readable payload gives
  // kUnknown and no problem.
  struct Case {
    const char* name;
    const char* payload;
    R kind;
    bool problem;
    const char* reason;
  } cases[] = {
      {"estop", R"({"head":{"driver":"alice","seq":3},"body":{"reason":"pressed"}})", R::kEstop, false, "pressed"},
      {"estop", "", R::kEstop, true, nullptr},  // still an estop: dispatch latches it all the same
      {"rearm", R"({"head":{"ts":5}})", R::kRearm, false, nullptr},
      {"release", "[1]", R::kRelease, true, nullptr},
      {"reboot", "{}", R::kUnknown, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    std::string p = c.payload;
    ControlRequest r = control_decode(c.name, p.data(), static_cast<int>(p.size()), 1024);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.problem.found, c.problem);
    EXPECT_EQ(r.has_reason, c.reason != nullptr);
    // The text is compared only where one is expected, since a string must not be compared with a
    // null pointer.
    if (c.reason) {
      EXPECT_EQ(r.reason, c.reason);
    }
  }
  // A head without a body is enough for a request, and its driver and seq land in the same guard
  // fields as those of a command.
  std::string p = R"({"head":{"driver":"alice","seq":3}})";
  ControlRequest r = control_decode("rearm", p.data(), static_cast<int>(p.size()), 1024);
  EXPECT_EQ(r.guards.sender, "alice");
  EXPECT_EQ(r.guards.seq, 3);
}

}  // namespace
