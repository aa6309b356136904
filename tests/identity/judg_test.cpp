/*
 * Runs the start-up identity step against ID files written into a temporary directory.
 * Device_File_Init picks the model from Deviceld.txt or its backup, Device_Topics_Init then builds
 * the three topics, and the results are compared with the row and with the log lines written on
 * the way. The log must be open before either call, and the topics come second because they carry
 * the ID found first. The last test fills, searches and frees the model table by itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "actuation/actuation.h"
#include "actuation/device_exit.h"
#include "board/sim.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"

namespace {

struct IdFile {
  const char* name;
  bool present;
  const char* content;
  int model;         // the model number of the row found, 0 for none
  const char* topic_id;  // the ID the topics carry
  // Looked for within a line that also holds "[ERROR] device ID '", so a row may give only the
  // tail of the message.
  const char* fault;     // the extra error line, or ""
};

void PrintTo(const IdFile& c, std::ostream* os) { *os << c.name; }

class ModelSelection : public ::testing::TestWithParam<IdFile> {
 protected:
  void SetUp() override {
    support::start_logging(dir.path());
    g_settings.startup_pause_s = 0;
  }
  void TearDown() override { my_log_close(); }
  support::TempDir dir;
};

TEST_P(ModelSelection, PicksTheModelAndNamesTheTopics) {
  const IdFile& c = GetParam();
  // A backup so that a missing or empty file is not waited for.
  mkdir(dir.file("deviceback").c_str(), 0755);
  // The backup's ID starts with BK and the rows' own IDs with AB, so the topics show which file
  // was read.
  support::write_file(dir.file("deviceback/Deviceld.txt.202601011200"), "BK0301BACKUP00\n");
  if (c.present) support::write_file(dir.file("Deviceld.txt"), c.content);
  sim::journal_enable(true);
  const ModelRow* model = nullptr;
  EXPECT_EQ(Device_File_Init(&model), 0);
  EXPECT_EQ(model ? model->model_number : 0, c.model);
  // Identity only finds the model: nothing is set up and no pin is touched.
  EXPECT_EQ(AppExit_pin_pwm, 0);
  EXPECT_EQ(active_model(), 0);
  EXPECT_EQ(sim::journal(), std::vector<std::string>{});
  Device_Topics_Init();
  EXPECT_EQ(std::string(TOPIC), std::string("app2dev/") + c.topic_id);
  EXPECT_EQ(std::string(TOPIC2), std::string("dev2app/") + c.topic_id);
  EXPECT_EQ(std::string(TOPIC3), c.topic_id);
  EXPECT_TRUE(support::log_has(dir.path(), "INFO", "开始初始化了"));
  EXPECT_TRUE(support::log_has(dir.path(), "INFO", "判断成功了"));
  EXPECT_TRUE(support::log_has(dir.path(), "INFO", std::string("1:") + TOPIC + ",2:" + TOPIC2 + ",3:" + TOPIC3));
  // The expected topic ID alone decides whether the fallback applies: then the flag is true and
  // the error is logged, otherwise neither.
  bool fallback = std::string(c.topic_id) == "00000000000000";
  EXPECT_EQ(device_name_exists, fallback);
  EXPECT_EQ(support::log_has(dir.path(), "ERROR", "没有找到设备号,尝试启用备用mqtt,topic进行改名"), fallback);
  // A row with an empty fault checks nothing here, not even that such a line is absent.
  if (*c.fault) {
    bool found = false;
    for (const std::string& line : support::log_lines(dir.path()))
      found |= line.find("[ERROR] device ID '") != std::string::npos && line.find(c.fault) != std::string::npos;
    EXPECT_TRUE(found) << support::read_file(dir.file("log/log.log"));
  }
}

// Characters 3 to 6 are the model code: AB0202CDEFGHIJ holds 0202, so 202. Line ends and a second
// line are not part of the ID. The IDs of a wrong length or with a bad character hold 0202 too,
// yet expect model 0. Positions count from 1, so the + in AB0202CD+FGHIJ is character 9.
INSTANTIATE_TEST_SUITE_P(
    Files, ModelSelection,
    ::testing::Values(
        IdFile{"Tank0202", true, "AB0202CDEFGHIJ", 202, "AB0202CDEFGHIJ", ""},
        IdFile{"Tank0202WithNewline", true, "AB0202CDEFGHIJ\n", 202, "AB0202CDEFGHIJ", ""},
        IdFile{"Car0101WithCrLf", true, "AB0101CDEFGHIJ\r\n", 101, "AB0101CDEFGHIJ", ""},
        IdFile{"Car0102WithCr", true, "AB0102CDEFGHIJ\r", 102, "AB0102CDEFGHIJ", ""},
        IdFile{"Tank0201", true, "AB0201CDEFGHIJ\nsecond line\n", 201, "AB0201CDEFGHIJ", ""},
        IdFile{"Ship0301", true, "AB0301CDEFGHIJ", 301, "AB0301CDEFGHIJ", ""},
        IdFile{"Head0401", true, "AB0401CDEFGHIJ", 401, "AB0401CDEFGHIJ", ""},
        IdFile{"UnknownCode", true, "AB0999CDEFGHIJ\n", 0, "00000000000000", ""},
        IdFile{"TooShortWithNewline", true, "AB0202CD\n", 0, "00000000000000",
               "device ID 'AB0202CD' cannot name the topics: the ID has 8 characters, not 14"},
        IdFile{"TooLong", true, "AB0202CDEFGHIJK\n", 0, "00000000000000", "the ID has 15 characters, not 14"},
        IdFile{"PlusInside", true, "AB0202CD+FGHIJ", 0, "00000000000000", "character 9 (0x2b) cannot stand in a topic"},
        IdFile{"SlashInside", true, "AB0202CD/FGHIJ\n", 0, "00000000000000", "character 9 (0x2f)"},
        IdFile{"TabInside", true, "AB0202CD\tFGHIJ\n", 0, "00000000000000", "device ID 'AB0202CD\\x09FGHIJ'"},
        IdFile{"EmptyUsesTheBackup", true, "", 301, "BK0301BACKUP00", ""},
        IdFile{"MissingUsesTheBackup", false, "", 301, "BK0301BACKUP00", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ModelTableLife, FreesWhatItHolds) {
  HashTable* t = createHashTable(10);
  hash_insert_init(t);
  // The value stored for code 0301 is 5, not the model number 301.
  EXPECT_EQ(find(t, "0301"), 5);
  freeHashTable(t);  // the sanitizer's leak check would see anything left
}

}  // namespace
