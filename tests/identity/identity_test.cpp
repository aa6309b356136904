/*
 * Runs the device ID code against real files: start-up reading with fallback to the newest backup,
 * renaming with backup and reboot, and the states an interrupted rename can leave behind. The
 * fixture gives each file test a fresh directory and a log inside it, and replaces the reboot by a
 * command that appends a line to a file, so reboots can be counted. Tests then judge by return
 * value, by files left on disk and by log lines. Waiting code is tested with a second thread that
 * watches the log and repairs the ID file once enough waiting rounds were logged. ID rules,
 * topics, model table, address, date and version text have tests of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <sched.h>
#include <sys/wait.h>
#include <arpa/inet.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "base/handles.h"
#include "base/text.h"
#include "identity/device_change.h"
#include "storage/files.h"
#include "identity/fileopen.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"

namespace {

// The backup store's entries: name -> content ("<directory>" for a directory).
using Store = std::map<std::string, std::string>;

// Parameter rows are built before a test's directory exists, so they hold "{dir}" and get the real
// path here: "{dir}/Deviceld.txt" with "/tmp/t" becomes "/tmp/t/Deviceld.txt". The search restarts
// at the front after each replacement, so dir itself must not contain "{dir}", or the loop would
// not end.
std::string with_dir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Unmounts a mount point when the test ends, however it ends.
struct Mount {
  // An empty point means there is nothing to unmount. A local Mount ends with the test body,
  // before the fixture's directory is destroyed, so the directory is no longer busy by then.
  std::string point;
  ~Mount() {
    if (!point.empty()) system(("umount " + point).c_str());
  }
};

// Shared set-up for tests that need an ID file, a backup store or a log. The helpers write with
// plain file calls, not with the code under test, so a fault there cannot hide itself in the
// preparation.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir.path());
    // The reboot becomes a harmless append: each run adds one line to "reboots", which reboots()
    // counts.
    g_settings.reboot_command = "echo reboot >> " + dir.file("reboots");
  }
  // Runs before the member dir is destroyed, so the log is closed while its directory still
  // exists.
  void TearDown() override { my_log_close(); }
  void id_file(const std::string& content) { support::write_file(dir.file("Deviceld.txt"), content); }
  // The result of mkdir is ignored because a second backup in the same test finds the directory
  // already there.
  void backup(const std::string& name, const std::string& content) {
    mkdir(dir.file("deviceback").c_str(), 0755);
    support::write_file(dir.file("deviceback/" + name), content);
  }
  bool logged(const std::string& level, const std::string& message) {
    return support::log_has(dir.path(), level, message);
  }
  // One newline is one reboot. Tests call this right after a rename returns, so the count relies
  // on the reboot command having finished by then.
  int reboots() {
    std::string r = support::read_file(dir.file("reboots"));
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  }
  // Takes a snapshot of the whole store, so one comparison catches lost, changed and leftover
  // entries alike. The map sorts by name, which makes the order of readdir irrelevant. A store
  // that cannot be opened gives an empty map, the same as an empty store.
  Store store() {
    Store entries;
    DirHandle d(opendir(dir.file("deviceback").c_str()));
    if (!d) return entries;
    while (struct dirent* e = readdir(d.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir.file("deviceback/" + name);
      struct stat st {};
      // lstat looks at the entry itself, so a link to a directory would not be shown as
      // "<directory>".
      lstat(path.c_str(), &st);
      entries[name] = S_ISDIR(st.st_mode) ? "<directory>" : support::read_file(path);
    }
    return entries;
  }
  // Built before SetUp and destroyed after TearDown, so it outlives the log kept in it.
  support::TempDir dir;
};

TEST_F(Identity, TheIdFileWinsOverBackups) {
  id_file("AB0202CDEFGHIJ\n");
  backup("Deviceld.txt.202601011200", "OLD0101XXXXXXX\n");
  // The newline of the file's line is part of the returned ID; callers that compare IDs must allow
  // for it.
  EXPECT_STREQ(device_inspect(), "AB0202CDEFGHIJ\n");
  EXPECT_TRUE(logged("DEBUG", "读取到文件内容: AB0202CDEFGHIJ"));
}

TEST_F(Identity, ALongFirstLineIsCutToTheBuffer) {
  id_file(std::string(40, 'x') + "\n");
  // Of 40 characters 29 come back, which is what a 30-byte buffer holds beside its terminator. The
  // newline lies behind the cut and is lost.
  EXPECT_EQ(std::string(device_inspect()), std::string(29, 'x'));
}

TEST_F(Identity, AMissingOrEmptyIdFileRollsBackToTheNewestBackup) {
  backup("Deviceld.txt.202601011200", "JANUARY0101XXX\n");
  backup("Deviceld.txt.202602011200", "FEBRUARY0102XX\n");
  EXPECT_STREQ(device_inspect(), "FEBRUARY0102XX\n");
  EXPECT_TRUE(logged("DEBUG", "回退路径为: " + dir.path() + "/deviceback/Deviceld.txt.202602011200"));
  EXPECT_TRUE(logged("DEBUG", "读取到备份文件内容: FEBRUARY0102XX"));
  // From here the file exists but holds nothing, which must lead to the same backup as a missing
  // file.
  id_file("");
  EXPECT_STREQ(device_inspect(), "FEBRUARY0102XX\n");
}

struct BackupCase {
  const char* name;
  // Written in this order; the two MonthApart rows swap it to show that the stamp decides, not the
  // order of creation.
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  const char* newest;  // nullptr: none chosen
};

// Identity already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BackupChoice : public Identity, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupChoice, GoesByStamp) {
  for (const auto& [name, content] : GetParam().files) backup(name, content);
  // The result is a bare file name without the directory, on the heap, and the caller has to free
  // it.
  char* latest = find_latest_file(dir.file("deviceback").c_str());
  if (GetParam().newest) {
    ASSERT_NE(latest, nullptr);
    EXPECT_STREQ(latest, GetParam().newest);
  } else {
    EXPECT_EQ(latest, nullptr);
  }
  // free accepts a null pointer, so the rows without a chosen backup need no branch of their own.
  free(latest);
}

// A name without a stamp loses to any stamped one and is not chosen even when it is alone. In
// 20260401120099 the first twelve digits already say 1 April 2026, which is later than 1 March.
INSTANTIATE_TEST_SUITE_P(
    Stores, BackupChoice,
    ::testing::Values(
        BackupCase{"MonthApartNewerFirst", {{"Deviceld.txt.202603011200", "a"}, {"Deviceld.txt.202602011200", "b"}},
                   "Deviceld.txt.202603011200"},
        BackupCase{"MonthApartOlderFirst", {{"Deviceld.txt.202602011200", "b"}, {"Deviceld.txt.202603011200", "a"}},
                   "Deviceld.txt.202603011200"},
        BackupCase{"ExtraDigitsIgnored", {{"Deviceld.txt.20260401120099", "a"}, {"Deviceld.txt.202603011200", "b"}},
                   "Deviceld.txt.20260401120099"},
        BackupCase{"LettersNeverChosen", {{"Deviceld.txt.abc", "a"}, {"Deviceld.txt.", "b"}}, nullptr},
        BackupCase{"LettersBesideAStamp", {{"Deviceld.txt.zzz", "a"}, {"Deviceld.txt.202001010000", "b"}},
                   "Deviceld.txt.202001010000"},
        BackupCase{"NoDotNoStamp", {{"backup", "a"}}, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(Identity, ABackupStoreEntryThatIsADirectoryIsSkipped) {
  backup("Deviceld.txt.202001010000", "file");
  // The directory's stamp of 2099 is later than the file's of 2020, so it would win if directories
  // counted. It is made after backup(), which creates the store.
  mkdir(dir.file("deviceback/Deviceld.txt.209901010000").c_str(), 0755);
  char* latest = find_latest_file(dir.file("deviceback").c_str());
  EXPECT_STREQ(latest, "Deviceld.txt.202001010000");
  free(latest);
}

TEST_F(Identity, SameStampsChooseOneOfThem) {
  backup("a.202601011200", "a");
  backup("b.202601011200", "b");
  char* latest = find_latest_file(dir.file("deviceback").c_str());
  ASSERT_NE(latest, nullptr);
  // With equal stamps the winner depends on the order readdir gives, which is not specified, so
  // either name is right. The names also show that the text before the dot plays no part.
  EXPECT_TRUE(strcmp(latest, "a.202601011200") == 0 || strcmp(latest, "b.202601011200") == 0);
  free(latest);
}

// Both sides are worked out in the time zone of the machine, so the test holds in any zone. tm_mon
// counts from 0, so 1 is February, and 202602030405 is 3 February 2026, 04:05.
TEST_F(Identity, StampsAreLocalTime) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  EXPECT_EQ(extract_timestamp("Deviceld.txt.202602030405"), mktime(&t));
  // 0 stands for "no stamp": a name without a dot and one with too few digits both give it.
  EXPECT_EQ(extract_timestamp("no stamp"), 0);
  EXPECT_EQ(extract_timestamp("x.2026"), 0);
}

TEST_F(Identity, AMissingStoreIsLoggedAndGivesNoBackup) {
  // No backup() call was made, so the directory itself is missing. Two lines are expected: an
  // error for the directory and a warning that no backup was found.
  EXPECT_EQ(read_device_back_fail(), nullptr);
  EXPECT_TRUE(logged("ERROR", "无法打开目录: " + dir.path() + "/deviceback"));
  EXPECT_TRUE(logged("WARN", "未找到任何备份文件"));
}

TEST_F(Identity, AnEmptyNewestBackupIsNoBackup) {
  backup("Deviceld.txt.202601011200", "");
  // The stamp is valid and the file is there, but it holds no line. The caller gets nullptr, not
  // an empty ID.
  EXPECT_EQ(read_device_back_fail(), nullptr);
  EXPECT_TRUE(logged("DEBUG", "读取备份文件失败"));
}

// device_inspect loops in the main thread until an ID turns up, so the file has to come from
// another thread. That thread waits for two waiting lines, which proves the loop went round at
// least once before the file appeared.
TEST_F(Identity, WaitsForTheIdFileWhenThereIsNoBackup) {
  std::thread late([&] {
    support::wait_until([&] { return support::log_count(dir.path(), "DEBUG", "文件 " + dir.file("Deviceld.txt") + " 打开失败，等待中...") >= 2; });
    // Written even if the wait above gave up, so that device_inspect can return and the test can
    // end.
    id_file("LATE0301XXXXXX");
  });
  EXPECT_STREQ(device_inspect(), "LATE0301XXXXXX");
  // The thread uses the fixture by reference, so it must end before the test does.
  late.join();
}

// The counterpart for a file that exists but is empty: it has its own waiting line, and the loop
// must read the file again instead of taking "" as the ID.
TEST_F(Identity, AnEmptyIdFileWithoutBackupIsWaitedFor) {
  id_file("");
  std::thread late([&] {
    support::wait_until([&] { return logged("DEBUG", "文件为空，等待中..."); });
    id_file("FULL0401XXXXXX\n");
  });
  EXPECT_STREQ(device_inspect(), "FULL0401XXXXXX\n");
  late.join();
}

// The file changes between calls and each answer follows it, so nothing is kept from an earlier
// read. A missing and an empty file both give nullptr; otherwise the first line is returned, with
// its newline if it has one.
TEST_F(Identity, VersionIsReadAfreshWithItsNewline) {
  EXPECT_EQ(program_version(), nullptr);
  EXPECT_TRUE(logged("DEBUG", "版本文件无"));
  support::write_file(dir.file("version.conf"), "");
  EXPECT_EQ(program_version(), nullptr);
  support::write_file(dir.file("version.conf"), "1.2.3\nsecond line\n");
  EXPECT_STREQ(program_version(), "1.2.3\n");
  support::write_file(dir.file("version.conf"), "1.2.4");
  EXPECT_STREQ(program_version(), "1.2.4");
}

TEST_F(Identity, TheAddressIsAnIpv4OfThisMachine) {
  // Cleared first, so that an address left by an earlier call cannot make the test pass.
  ip_address[0] = '\0';
  ASSERT_EQ(ipaddr(), 0);
  struct in_addr a {};
  // inet_pton returns 1 only for a well-formed dotted IPv4 address; the test checks the form, not
  // which interface it belongs to.
  EXPECT_EQ(inet_pton(AF_INET, ip_address, &a), 1) << ip_address;
  EXPECT_TRUE(logged("DEBUG", std::string("ip:") + ip_address));
}

struct IdCase {
  const char* id;
  bool usable;
  // A part of the expected reason. The empty string is found in any text, so the usable row
  // demands nothing of the reason.
  const char* why;
};

class IdRule : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdRule, FourteenPrintableCharactersFitForATopicLevel) {
  std::string why;
  EXPECT_EQ(device_id_usable(GetParam().id, why), GetParam().usable) << GetParam().id;
  EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

// The rows with a bad character are 14 bytes long, so they pass the length rule and fail on the
// character alone. Positions count from 1: eight characters stand before the slash in
// AB0202CD/FGHIJ, so it is character 9. Length is in bytes: the two bytes c3 a9 count as two, and
// the first of them is reported.
INSTANTIATE_TEST_SUITE_P(Ids, IdRule,
                         ::testing::Values(IdCase{"AB0202CDEFGHIJ", true, ""}, IdCase{"AB0202", false, "has 6 characters, not 14"},
                                           IdCase{"AB0202CDEFGHIJK", false, "has 15 characters"},
                                           IdCase{"", false, "has 0 characters"},
                                           IdCase{"AB0202CD/FGHIJ", false, "character 9 (0x2f)"},
                                           IdCase{"AB0202CD+FGHIJ", false, "0x2b"}, IdCase{"AB0202CD#FGHIJ", false, "0x23"},
                                           IdCase{"AB0202CD FGHIJ", false, "0x20"}, IdCase{"AB0202CD\tFGHIJ", false, "0x09"},
                                           IdCase{"AB0202CD\xc3\xa9GHIJ", false, "0xc3"}));

TEST(Topics, AreNamedFromTheId) {
  topics_name("AB0202CDEFGHIJ");
  EXPECT_STREQ(TOPIC, "app2dev/AB0202CDEFGHIJ");
  EXPECT_STREQ(TOPIC2, "dev2app/AB0202CDEFGHIJ");
  EXPECT_STREQ(TOPIC3, "AB0202CDEFGHIJ");
  topic_middle_value();
  // On C strings EXPECT_EQ compares addresses, so TOPIC_middle must point to the very text TOPIC
  // points to; an equal copy would fail.
  EXPECT_EQ(TOPIC, TOPIC_middle);
}

TEST(ModelTable, HashesBucketsAndLookups) {
  // The exact values are fixed because they show that the six codes fall into six different
  // buckets of ten: 5, 6, 9, 0, 3 and 7.
  EXPECT_EQ(hash("0101", 10), 5u);
  EXPECT_EQ(hash("0102", 10), 6u);
  EXPECT_EQ(hash("0201", 10), 9u);
  EXPECT_EQ(hash("0202", 10), 0u);
  EXPECT_EQ(hash("0301", 10), 3u);
  EXPECT_EQ(hash("0401", 10), 7u);
  HashTable* t = createHashTable(10);
  hash_insert_init(t);
  const char* codes[] = {"0101", "0102", "0201", "0202", "0301", "0401"};
  // The table gives the codes the numbers 1 to 6 in the order of this array, while -1 means
  // unknown.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(find(t, codes[i]), i + 1);
  EXPECT_EQ(find(t, "0501"), -1);
  EXPECT_EQ(find(t, ""), -1);
  // Head insertion: a later duplicate shadows the earlier one.
  insert(t, "0101", 9);
  EXPECT_EQ(find(t, "0101"), 9);
  // Each known code is alone in its bucket.
  for (int b = 0; b < 10; ++b) {
    int n = 0;
    for (HashNode* node = t->buckets[b]; node; node = node->next) ++n;
    // Bucket 5 belongs to 0101, which has two nodes since the insert above: the shadowed one stays
    // in the chain.
    EXPECT_LE(n, b == 5 ? 2 : 1);
  }
  freeHashTable(t);
}

class Rename : public Identity {};

// Follows one whole rename. The old file arrives in the store byte for byte, newline included,
// while the new ID is written without a newline, which is why the next start returns it without
// one.
TEST_F(Rename, BacksUpWritesAndReboots) {
  id_file("OLD0101XXXXXXX\n");
  EXPECT_EQ(device_changename_back("202612211015", "NEW0202YYYYYYY"), 0);
  EXPECT_EQ(support::read_file(dir.file("deviceback/Deviceld.txt.202612211015")), "OLD0101XXXXXXX\n");
  EXPECT_EQ(support::read_file(dir.file("Deviceld.txt")), "NEW0202YYYYYYY");
  // Comparing the whole store, not just the one backup, is what reveals a stray temporary file.
  EXPECT_EQ(store(), (Store{{"Deviceld.txt.202612211015", "OLD0101XXXXXXX\n"}})) << "a temporary file was left";
  EXPECT_FALSE(support::exists(dir.file("Deviceld.txt.new")));
  EXPECT_EQ(reboots(), 1);
  EXPECT_TRUE(logged("DEBUG", "设备文件存在，准备备份"));
  EXPECT_TRUE(logged("DEBUG", "已创建目录: " + dir.path() + "/deviceback"));
  EXPECT_TRUE(logged("DEBUG", "新文件名: Deviceld.txt.202612211015"));
  EXPECT_TRUE(logged("DEBUG", "文件已备份至 " + dir.path() + "/deviceback/Deviceld.txt.202612211015"));
  EXPECT_TRUE(logged("DEBUG", "成功写入设备ID到 " + dir.path() + "/Deviceld.txt"));
  // The next start reads the new ID.
  EXPECT_STREQ(device_inspect(), "NEW0202YYYYYYY");
}

TEST_F(Rename, AnExistingStoreIsUsedAsItIsAndKeepsItsBackups) {
  backup("Deviceld.txt.202001010000", "FIRST0101XXXXX\n");
  backup("Deviceld.txt.209901010000", "LATER0301XXXXX\n");
  id_file("OLD0101XXXXXXX\n");
  // A date older than a backup already there is taken all the same: the ID file decides.
  EXPECT_EQ(device_changename_back("202612211015", "NEW0202YYYYYYY"), 0);
  EXPECT_EQ(store(), (Store{{"Deviceld.txt.202001010000", "FIRST0101XXXXX\n"},
                            {"Deviceld.txt.202612211015", "OLD0101XXXXXXX\n"},
                            {"Deviceld.txt.209901010000", "LATER0301XXXXX\n"}}));
  // The "created" line belongs to a directory really made; here backup() had made it before.
  EXPECT_FALSE(logged("DEBUG", "已创建目录: " + dir.path() + "/deviceback"));
  EXPECT_STREQ(device_inspect(), "NEW0202YYYYYYY");
}

TEST_F(Rename, WithoutAnIdFileNothingHappens) {
  // The result is 0, as for a completed rename, so 0 alone does not tell a caller that the ID
  // changed. The warning and the missing reboot do.
  EXPECT_EQ(device_changename_back("202612211015", "NEW0202YYYYYYY"), 0);
  EXPECT_TRUE(logged("WARN", "设备文件不存在: " + dir.path() + "/Deviceld.txt"));
  EXPECT_FALSE(support::exists(dir.file("Deviceld.txt")));
  EXPECT_EQ(reboots(), 0);
}

// A refused rename changes nothing: not the ID file, not the store, and there is no reboot.
struct RefusedRename {
  const char* name;
  const char* date;
  const char* id;
  // Runs after the ID file was written and may replace it. It must hold a callable, since calling
  // an empty std::function throws; rows without preparation pass nothing().
  std::function<void(const support::TempDir&)> before;  // what is there besides the ID file
  const char* line;  // the line that says why
  // Rows refused for the ID or the ID file keep ERROR; those where the backup step fails name
  // WARN.
  const char* level = "ERROR";
};

// GoogleTest finds this by its name and the argument's type. Without it a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const RefusedRename& r, std::ostream* os) { *os << r.name; }

void nothing(const support::TempDir&) {}

class RefusedRenames : public Rename, public ::testing::WithParamInterface<RefusedRename> {};

TEST_P(RefusedRenames, ChangeNothing) {
  id_file("OLD0101XXXXXXX\n");
  GetParam().before(dir);
  // Taken after the row's preparation, so what that put into the store counts as the starting
  // state and not as a change.
  Store before = store();
  std::string id_before = support::read_file(dir.file("Deviceld.txt"));
  EXPECT_EQ(device_changename_back(GetParam().date, GetParam().id), -1);
  EXPECT_EQ(support::read_file(dir.file("Deviceld.txt")), id_before);
  EXPECT_EQ(store(), before);
  EXPECT_FALSE(support::exists(dir.file("Deviceld.txt.new")));
  EXPECT_EQ(reboots(), 0);
  EXPECT_TRUE(logged(GetParam().level, with_dir(GetParam().line, dir.path())))
      << support::read_file(dir.file("log/log.log"));
}

// The 14-character rows are built to fail on one character: in NEW0202/YYYYYY the slash follows
// seven others and is character 8, and the newline after thirteen is character 14. A slash in the
// date would make the backup's name a path into directories that do not exist.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRenames,
    ::testing::Values(
        RefusedRename{"EmptyId", "202612211015", "", nothing, "Rename refused: the ID has 0 characters, not 14"},
        RefusedRename{"ShortId", "202612211015", "NEW", nothing, "Rename refused: the ID has 3 characters, not 14"},
        RefusedRename{"SlashInId", "202612211015", "NEW0202/YYYYYY", nothing,
                      "Rename refused: character 8 (0x2f) cannot stand in a topic"},
        RefusedRename{"NewlineInId", "202612211015", "NEW0202YYYYYY\n", nothing,
                      "Rename refused: character 14 (0x0a) cannot stand in a topic"},
        RefusedRename{"SlashInDate", "2026/12/21", "NEW0202YYYYYYY", nothing, "设备文件备份失败", "WARN"},
        RefusedRename{"ADirectoryOfThatNameExists", "202612211015", "NEW0202YYYYYYY",
                      [](const support::TempDir& d) {
                        mkdir(d.file("deviceback").c_str(), 0755);
                        // The backup's own name is taken by a directory, which a file cannot
                        // replace.
                        mkdir(d.file("deviceback/Deviceld.txt.202612211015").c_str(), 0755);
                      },
                      "设备文件备份失败", "WARN"},
        RefusedRename{"TheIdFileIsADirectory", "202612211015", "NEW0202YYYYYYY",
                      [](const support::TempDir& d) {
                        // The test has just written a regular file here, and mkdir would fail
                        // while the name is in use.
                        unlink(d.file("Deviceld.txt").c_str());
                        mkdir(d.file("Deviceld.txt").c_str(), 0755);
                      },
                      "Rename refused: the ID file {dir}/Deviceld.txt cannot be read: not a regular file (a directory)"}),
    [](const auto& info) { return info.param.name; });

// Any date without a "/" makes its backup, a second one of the same date replaces the first, and
// the unit's own ID may be given again: each renames and reboots.
TEST_F(Rename, AnyDateMakesItsBackupAndTheSameDateReplacesIt) {
  struct Case {
    const char* name;
    const char* date;
    const char* id;
    const char* backup;  // the name it is kept under
  } cases[] = {
      {"FreeFormDate", "now", "NEW0202YYYYYYY", "Deviceld.txt.now"},
      {"NoSuchDay", "202602301200", "NEW0202YYYYYYY", "Deviceld.txt.202602301200"},
      {"TheIdItHas", "202612211015", "OLD0101XXXXXXX", "Deviceld.txt.202612211015"},
      {"SameDateTwice", "202612211015", "NEW0202YYYYYYY", "Deviceld.txt.202612211015"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory and its reboot file, so only the increase tells whether this
    // case rebooted.
    int reboots_before = reboots();
    // Puts the old ID back, because the case before has renamed it.
    id_file("OLD0101XXXXXXX\n");
    // Gives the earlier backup a content of its own; otherwise the check below could not tell a
    // replaced backup from an untouched one.
    if (std::string(c.name) == "SameDateTwice") backup(c.backup, "EARLIER0301XXX\n");
    EXPECT_EQ(device_changename_back(c.date, c.id), 0);
    EXPECT_EQ(support::read_file(dir.file("Deviceld.txt")), c.id);
    EXPECT_EQ(support::read_file(dir.file(std::string("deviceback/") + c.backup)), "OLD0101XXXXXXX\n");
    EXPECT_EQ(reboots(), reboots_before + 1);
  }
  // A backup whose name is no stamp is never the one a rollback takes, however new.
  id_file("ZZZ0101XXXXXXX\n");
  ASSERT_EQ(device_changename_back("latest", "NEW0202YYYYYYY"), 0);
  EXPECT_EQ(support::read_file(dir.file("deviceback/Deviceld.txt.latest")), "ZZZ0101XXXXXXX\n");
  unlink(dir.file("Deviceld.txt").c_str());
  // The two backups with stamps both hold OLD0101XXXXXXX, and only "latest" holds ZZZ0101XXXXXXX,
  // so this result proves that "latest" was passed over.
  EXPECT_STREQ(read_device_back_fail(), "OLD0101XXXXXXX\n");
}

TEST_F(Rename, MissingTextsAreRefused) {
  id_file("OLD0101XXXXXXX\n");
  // A null pointer stands for a text the request did not carry. Either one missing refuses the
  // rename before the ID file is touched.
  EXPECT_EQ(device_changename_back(nullptr, "NEW0202YYYYYYY"), -1);
  EXPECT_EQ(device_changename_back("202612211015", nullptr), -1);
  EXPECT_TRUE(logged("ERROR", "Rename refused: the request needs the strings id and date"));
  EXPECT_EQ(support::read_file(dir.file("Deviceld.txt")), "OLD0101XXXXXXX\n");
}

TEST_F(Rename, AFileWhereTheStoreShouldBeFailsTheBackup) {
  id_file("OLD0101XXXXXXX\n");
  support::write_file(dir.file("deviceback"), "a file in the way");
  EXPECT_EQ(device_changename_back("202612211015", "NEW0202YYYYYYY"), -1);
  // A file where the store should be counts as existing; writing into it then fails.
  EXPECT_TRUE(logged("WARN", "写入文件出错: " + dir.path() + "/deviceback/Deviceld.txt.202612211015 (Not a directory)"));
  EXPECT_TRUE(logged("WARN", "设备文件备份失败"));
  EXPECT_EQ(support::read_file(dir.file("Deviceld.txt")), "OLD0101XXXXXXX\n");
  EXPECT_EQ(reboots(), 0);
}

TEST_F(Rename, AFullDiskLeavesTheOldIdAndNoPartialFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = dir.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // A failed mount skips the test before the Mount object exists, so nothing is unmounted that was
  // not mounted.
  if (system(("mount -t tmpfs -o size=16k identity-rename-test " + mnt).c_str()) != 0) GTEST_SKIP() << "no tmpfs here";
  Mount mounted{mnt};
  // Points the code under test at the small disk. The log and the reboot file stay in dir, where
  // there is still room to write. The path needs its closing slash.
  g_settings.base_dir = mnt + "/";
  // The ID file and the store are made while there is room. The dd that follows asks for 64 KiB on
  // a 16 KiB disk, so it is meant to fail once the disk is full.
  support::write_file(mnt + "/Deviceld.txt", "OLD0101XXXXXXX\n");
  mkdir((mnt + "/deviceback").c_str(), 0755);
  // Fill what is left, so that the backup cannot be written.
  system(("dd if=/dev/zero of=" + mnt + "/filler bs=1k count=64 2>/dev/null").c_str());
  EXPECT_EQ(device_changename_back("202612211015", "NEW0202YYYYYYY"), -1);
  EXPECT_EQ(support::read_file(mnt + "/Deviceld.txt"), "OLD0101XXXXXXX\n");
  EXPECT_FALSE(support::exists(mnt + "/deviceback/Deviceld.txt.202612211015"));
  EXPECT_FALSE(support::exists(mnt + "/deviceback/Deviceld.txt.202612211015.part"));
  EXPECT_TRUE(logged("WARN", "设备文件备份失败"));
  // Nor can the new ID be written: the old one stays whole.
  EXPECT_EQ(write_device_id((mnt + "/Deviceld.txt").c_str(), "NEW0202YYYYYYY"), -1);
  EXPECT_EQ(support::read_file(mnt + "/Deviceld.txt"), "OLD0101XXXXXXX\n");
  EXPECT_FALSE(support::exists(mnt + "/Deviceld.txt.new"));
  EXPECT_TRUE(logged("ERROR", "无法写入文件: " + mnt + "/Deviceld.txt (No space left on device)"));
  EXPECT_EQ(reboots(), 0);
}

TEST_F(Rename, AcrossFileSystemsTheBackupIsCopiedAndTheOriginalRemoved) {
  if (!support::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  // Removed however the test ends, a skip included.
  support::TempDir shm("rcunit-test", "/dev/shm");
  std::string store = shm.file("deviceback");
  struct stat a {}, b {};
  stat(dir.path().c_str(), &a);
  stat(shm.path().c_str(), &b);
  // Within one file system rename() would simply succeed and the copying would go untested.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system here";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  id_file("OLD0101XXXXXXX\n");
  EXPECT_EQ(rename_and_move_file(dir.file("Deviceld.txt").c_str(), "Deviceld.txt.202612211015", store.c_str()), 0);
  EXPECT_EQ(support::read_file(store + "/Deviceld.txt.202612211015"), "OLD0101XXXXXXX\n");
  EXPECT_FALSE(support::exists(dir.file("Deviceld.txt")));
  // The first attempt is a plain rename(), which the system refuses between file systems; the
  // warning is expected exactly once, and the copy follows it.
  EXPECT_TRUE(support::log_count(dir.path(), "WARN", "rename()失败: " + dir.file("Deviceld.txt") + " -> " + store +
                                                         "/Deviceld.txt.202612211015, 错误: Invalid cross-device link") == 1);
  EXPECT_TRUE(logged("DEBUG", "跨文件系统移动成功: " + store + "/Deviceld.txt.202612211015"));
}

TEST_F(Rename, AMoveThatFailsOnTheSameFileSystemIsReported) {
  // The source is missing, which copying could not cure, so the move fails at once with the
  // system's reason.
  EXPECT_EQ(rename_and_move_file(dir.file("missing").c_str(), "x", dir.path().c_str()), -1);
  EXPECT_TRUE(logged("WARN", "移动文件失败: No such file or directory"));
}

TEST_F(Rename, CopyReportsItsEnds) {
  EXPECT_EQ(copy_file(dir.file("missing").c_str(), dir.file("copy").c_str()), -1);
  EXPECT_TRUE(logged("WARN", "无法打开源文件: " + dir.file("missing")));
  // 5000 bytes do not fit one 4096-byte block, so a copy that stopped after a first small piece
  // would show in the comparison.
  std::string big(5000, 'z');
  support::write_file(dir.file("big"), big);
  EXPECT_EQ(copy_file(dir.file("big").c_str(), dir.file("copy").c_str()), 0);
  EXPECT_EQ(support::read_file(dir.file("copy")), big);
  EXPECT_EQ(copy_file(dir.file("big").c_str(), (dir.path() + "/no/such/dir").c_str()), -1);
  EXPECT_TRUE(logged("WARN", "无法打开目标文件: " + dir.path() + "/no/such/dir"));
}

TEST_F(Rename, DirectoryCreationWalksEveryLevel) {
  std::string deep = dir.path() + "/a/b/c";
  // None of a, b and c exists, so each has to be made in turn, parent first, with a log line for
  // each.
  EXPECT_EQ(create_directory_if_not_exists(deep.c_str()), 0);
  EXPECT_TRUE(support::exists(deep));
  EXPECT_TRUE(logged("DEBUG", "已创建目录: " + dir.path() + "/a"));
  EXPECT_TRUE(logged("DEBUG", "已创建目录: " + deep));
  // A path that already exists is a success, with or without a closing slash.
  EXPECT_EQ(create_directory_if_not_exists((deep + "/").c_str()), 0);
  // With the slash this makes 1101 characters, more than the function takes; it refuses and logs
  // the whole path.
  std::string too_long = "/" + std::string(1100, 'p');
  EXPECT_EQ(create_directory_if_not_exists(too_long.c_str()), -1);
  EXPECT_TRUE(logged("ERROR", "路径过长: " + too_long));
  support::write_file(dir.file("f"), "");
  // The parent is a regular file, so the directory cannot be made below it, and the system's
  // reason reaches the log.
  EXPECT_EQ(create_directory_if_not_exists((dir.file("f") + "/sub").c_str()), -1);
  EXPECT_TRUE(logged("ERROR", "创建目录失败: " + dir.file("f") + "/sub (Not a directory)"));
}

TEST_F(Rename, FileUtilities) {
  EXPECT_FALSE(file_exists(dir.file("x").c_str()));
  support::write_file(dir.file("x"), "");
  EXPECT_TRUE(file_exists(dir.file("x").c_str()));
  EXPECT_TRUE(remove_file(dir.file("x").c_str()));
  // Removing a file that is already gone is reported as a failure, with a warning.
  EXPECT_FALSE(remove_file(dir.file("x").c_str()));
  EXPECT_TRUE(logged("WARN", "删除文件失败: " + dir.file("x")));
}

TEST_F(Rename, AnIdFileThatCannotBeWrittenLeavesTheBackupForTheNextStart) {
  EXPECT_EQ(write_device_id((dir.path() + "/no/such/Deviceld.txt").c_str(), "NEW0202YYYYYYY"), -1);
  // The log names the ID file itself, not a temporary name, together with the system's reason.
  EXPECT_TRUE(logged("ERROR", "无法写入文件: " + dir.path() + "/no/such/Deviceld.txt (No such file or directory)"));
  EXPECT_EQ(reboots(), 0);
}

// Each state a rename passes through, as a power cut would leave it: the next start must find a
// usable ID, the old one or the new one.
struct CutCase {
  const char* name;
  bool id_file_present;
  const char* id_content;
  bool backup_present;
  // Whether a half-written Deviceld.txt.new lies beside the ID file's place.
  bool temp_present;
  const char* expected;
};

class CutShort : public Identity, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutShort, TheNextStartHasAUsableId) {
  const CutCase& c = GetParam();
  if (c.backup_present) backup("Deviceld.txt.202612211015", "OLD0101XXXXXXX\n");
  if (c.id_file_present) id_file(c.id_content);
  // "NEW02" is a cut-off ID. The start must ignore this file, since taking it would give the
  // device a broken name.
  if (c.temp_present) support::write_file(dir.file("Deviceld.txt.new"), "NEW02");
  EXPECT_STREQ(device_inspect(), c.expected);
}

// The rows follow the order of a rename. Once the old file has moved, the backup is the only whole
// ID until the new file is in place; from then on the new ID wins, although the backup is still
// there.
INSTANTIATE_TEST_SUITE_P(
    States, CutShort,
    ::testing::Values(CutCase{"BeforeTheMove", true, "OLD0101XXXXXXX\n", false, false, "OLD0101XXXXXXX\n"},
                      CutCase{"AfterTheMove", false, "", true, false, "OLD0101XXXXXXX\n"},
                      CutCase{"DuringTheWrite", false, "", true, true, "OLD0101XXXXXXX\n"},
                      CutCase{"AfterTheWrite", true, "NEW0202YYYYYYY", true, false, "NEW0202YYYYYYY"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

TEST(Address, WithOnlyTheLoopbackItIsTheLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The network namespace is changed in a child process, so the other tests keep their network.
  // The child's ip_address is a copy in its own memory, so the answer has to come back through the
  // pipe.
  pid_t pid = fork();
  if (pid == 0) {
    // A fresh network namespace holds nothing but the loopback.
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(2);
    int rc = ipaddr();
    dprintf(fds[1], "%d %s", rc, ip_address);
    // _exit ends the child without running the exit handlers and the test framework's clean-up it
    // inherited. Code 2 is kept for "no namespace could be made".
    _exit(0);
  }
  // The parent must give up its own writing end; otherwise read would wait for ever when the child
  // exits without writing.
  close(fds[1]);
  char buf[64] = {};
  // One byte is left over, so the zeroed buffer stays a terminated string.
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked before the byte count, because a child that could not make the namespace wrote nothing
  // and n is 0.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot make a network namespace here";
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "0 127.0.0.1");
}

}  // namespace

namespace {

struct DateCase {
  const char* date;
  const char* why;  // nullptr: usable
};

class RenameDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(RenameDate, IsATwelveDigitStampOfARealMinute) {
  std::string why;
  bool usable = rename_date_usable(GetParam().date, why);
  if (!GetParam().why) {
    EXPECT_TRUE(usable) << why;
  } else {
    EXPECT_FALSE(usable);
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
    // The rejected date is quoted in the reason, so a newline in it must not break the message
    // into two lines.
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

// The accepted rows include both ends of the range, 197001010000 and 999912312359. The rows
// starting with a blank or a plus have twelve characters that a lenient number parser would take,
// so each character must be a digit. In the reason a newline appears as \x0a, and a long date is
// cut after 32 characters and given three dots.
INSTANTIATE_TEST_SUITE_P(
    Dates, RenameDate,
    ::testing::Values(DateCase{"202612211015", nullptr}, DateCase{"197001010000", nullptr},
                      DateCase{"202402291200", nullptr},  // a leap day
                      DateCase{"200002291200", nullptr},  // 2000 is a leap year
                      DateCase{"202612312359", nullptr}, DateCase{"999912312359", nullptr},
                      DateCase{"210002291200", "has no valid day"},  // 2100 is not
                      DateCase{"202302291200", "has no valid day"}, DateCase{"202604311200", "has no valid day"},
                      DateCase{"202612001200", "has no valid day"}, DateCase{"202612321200", "has no valid day"},
                      DateCase{"202613011200", "has no valid month"}, DateCase{"202600011200", "has no valid month"},
                      DateCase{"202612212400", "has no valid hour"}, DateCase{"202612212360", "has no valid minute"},
                      DateCase{"196912312359", "has no valid year"},
                      DateCase{"now", "the date 'now' is not a stamp of 12 digits"},
                      DateCase{"", "the date '' is not a stamp"},
                      DateCase{"20261221101", "is not a stamp of 12 digits"},
                      DateCase{"2026122110150", "is not a stamp of 12 digits"},
                      DateCase{"20261221101a", "is not a stamp"}, DateCase{" 02612211015", "is not a stamp"},
                      DateCase{"+02612211015", "is not a stamp"}, DateCase{"2026-12-21 10", "is not a stamp"},
                      DateCase{"2026/12/2110", "'2026/12/2110' is not a stamp"},
                      DateCase{"2026122\n1015", "'2026122\\x0a1015' is not a stamp"},
                      DateCase{"202612211015202612211015202612211015", "'20261221101520261221101520261221...' is not"}));

class BadIdFile : public Identity {
 protected:
  std::string id_path() { return dir.file("Deviceld.txt"); }
  // Counts instead of just searching, because the tests below demand one line for each problem,
  // however many rounds are waited.
  int errors(const std::string& why) {
    return support::log_count(dir.path(), "ERROR", "ID file " + id_path() + " cannot be read: " + why);
  }
  // Each waiting round logs one line, so this count serves the helper threads as a clock.
  int waits() { return support::log_count(dir.path(), "DEBUG", "文件 " + id_path() + " 打开失败，等待中..."); }
};

TEST_F(BadIdFile, ADirectoryIsAnErrorAndTheBackupIsTaken) {
  backup("Deviceld.txt.202601011200", "BACK0101XXXXXX\n");
  // A directory can be opened for reading but not read as a file, so the type has to be noticed;
  // the backup is then used as if the ID file were missing.
  ASSERT_EQ(mkdir(id_path().c_str(), 0755), 0);
  EXPECT_STREQ(device_inspect(), "BACK0101XXXXXX\n");
  EXPECT_EQ(errors("not a regular file (a directory)"), 1);
}

// Opening a FIFO for reading normally blocks until a writer comes, which would hang the start-up.
// The fixer thread waits for three waiting lines as proof that the loop still turns, then puts a
// real file in place.
TEST_F(BadIdFile, AFifoIsAnErrorOnceAndIsWaitedOutWithoutBlocking) {
  ASSERT_EQ(mkfifo(id_path().c_str(), 0644), 0);
  std::atomic<bool> released{false};
  std::thread fixer([&] {
    bool waited = support::wait_until([&] { return waits() >= 3; });
    if (!waited) {
      // The read blocked on the FIFO: give it a writer so that the test ends.
      int fd = open(id_path().c_str(), O_WRONLY | O_NONBLOCK);
      // O_NONBLOCK makes the open fail at once when nobody is reading, so the fixer cannot get
      // stuck on the FIFO itself.
      if (fd >= 0) {
        (void)!write(fd, "FIFO0101XXXXXX\n", 15);
        close(fd);
      }
      released = true;
      return;
    }
    // The FIFO must go first, or writing the ID would go into it and not into a regular file.
    unlink(id_path().c_str());
    id_file("REAL0101XXXXXX\n");
  });
  char* id = device_inspect();
  fixer.join();
  EXPECT_FALSE(released) << "the ID file's FIFO blocked the start-up";
  EXPECT_STREQ(id, "REAL0101XXXXXX\n");
  // One error line, before the first wait, however long the wait.
  EXPECT_EQ(errors("not a regular file (a FIFO)"), 1);
  std::vector<std::string> lines = support::log_lines(dir.path());
  auto first = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // A text that was not found gives the end of the lines, so this also fails when the error line
  // is missing.
  EXPECT_LT(first("cannot be read"), first("打开失败，等待中"));
}

// The path changes from a directory to a FIFO while device_inspect waits. The new problem needs
// its own error line, but neither may be repeated in each round, so both are expected exactly
// once.
TEST_F(BadIdFile, AFileThatBecomesUnusableAgainIsReportedAgain) {
  ASSERT_EQ(mkdir(id_path().c_str(), 0755), 0);
  std::thread fixer([&] {
    support::wait_until([&] { return waits() >= 2; });
    rmdir(id_path().c_str());
    mkfifo(id_path().c_str(), 0644);
    support::wait_until([&] { return waits() >= 4; });
    unlink(id_path().c_str());
    id_file("REAL0101XXXXXX\n");
  });
  EXPECT_STREQ(device_inspect(), "REAL0101XXXXXX\n");
  fixer.join();
  EXPECT_EQ(errors("not a regular file (a directory)"), 1);
  EXPECT_EQ(errors("not a regular file (a FIFO)"), 1);
}

TEST_F(Identity, AFifoInTheStoreOrAsVersionFileBlocksNothing) {
  backup("Deviceld.txt.202601011200", "BACK0101XXXXXX\n");
  // The stamp of 2099 makes this the newest entry, so it would be chosen if its type were not
  // checked.
  ASSERT_EQ(mkfifo(dir.file("deviceback/Deviceld.txt.209901011200").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.file("version.conf").c_str(), 0644), 0);
  // Runs in a thread of its own so that a blocked read shows as a timeout below. The ID is copied
  // into a string there, so the check does not depend on the buffer device_inspect returned.
  auto done = std::async(std::launch::async, [] { return std::make_pair(std::string(device_inspect()), program_version()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a FIFO blocked the read";
  auto [id, version] = done.get();
  EXPECT_EQ(id, "BACK0101XXXXXX\n");
  EXPECT_EQ(version, nullptr);
  EXPECT_TRUE(logged("DEBUG", "版本文件无"));
}

struct VersionCase {
  const char* name;
  // A std::string and not a C string, because one row has a NUL in the middle.
  std::string content;
  std::string reported;
};

std::string times(int n, const std::string& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Prints the row's name only, which keeps control characters and broken bytes out of the test
// output.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionText : public Identity, public ::testing::WithParamInterface<VersionCase> {};

// The version goes out as the file has it (the JSON writer escapes control characters); only a
// NUL and bytes that are no UTF-8 are shown as \xNN, so the text is valid UTF-8 whatever the file.
TEST_P(VersionText, KeepsItsBytesAndShowsWhatIsNoUtf8) {
  support::write_file(dir.file("version.conf"), GetParam().content);
  const char* v = program_version();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), GetParam().reported);
  std::string shown = v;
  // Running the conversion again must change nothing; any invalid byte left in the text would be
  // turned into \xNN here.
  EXPECT_EQ(shown, valid_utf8(shown.data(), shown.size())) << "the reported text is itself valid UTF-8";
}

// Valid UTF-8 passes even when it is a control character, such as c2 85. Escaped byte by byte are
// overlong forms, the surrogate ed a0 80, and f4 90 80 80, which lies just past U+10FFFF. In
// CutInsideACharacter 28 letters leave room for one byte of "é", so c3 stands alone and is shown
// as \xc3. In AllBinary 29 of 40 bytes are read, and each becomes four characters, 116 in all.
INSTANTIATE_TEST_SUITE_P(
    Files, VersionText,
    ::testing::Values(VersionCase{"Plain", "1.0.0\n", "1.0.0\n"}, VersionCase{"NoNewline", "1.0.0", "1.0.0"},
                      VersionCase{"ControlCharacter", "1.0\t2\x01-rc\n", "1.0\t2\x01-rc\n"},
                      VersionCase{"Escape", "1.0\x1b[31m\n", "1.0\x1b[31m\n"},
                      VersionCase{"Nul", std::string("1.0\0x\n", 6), "1.0\\x00x\n"},
                      VersionCase{"CarriageReturn", "1.0\r\n", "1.0\r\n"},
                      VersionCase{"Utf8Kept", "版本1.2 °\n", "版本1.2 °\n"},
                      VersionCase{"InvalidBytes", "v\xff\xfe\n", "v\\xff\\xfe\n"},
                      VersionCase{"C1Control", "v\xc2\x85\n", "v\xc2\x85\n"},
                      VersionCase{"Overlong", "v\xc0\xaf\xe0\x80\xaf\n", "v\\xc0\\xaf\\xe0\\x80\\xaf\n"},
                      VersionCase{"Surrogate", "v\xed\xa0\x80\n", "v\\xed\\xa0\\x80\n"},
                      VersionCase{"BeyondUnicode", "v\xf4\x90\x80\x80\n", "v\\xf4\\x90\\x80\\x80\n"},
                      VersionCase{"FourBytesKept", "v\xf0\x9f\x9a\x97\n", "v\xf0\x9f\x9a\x97\n"},
                      VersionCase{"Delete", "v\x7f\n", "v\x7f\n"},
                      // The first 29 bytes are read; a character cut there is shown byte by byte.
                      VersionCase{"CutInsideACharacter", std::string(28, 'a') + "é\n", std::string(28, 'a') + "\\xc3"},
                      VersionCase{"AllBinary", std::string(40, '\x80'), times(29, "\\x80")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
