// The durable writes: base's building blocks and the storage calls made of them.
#include "base/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/files.h"
#include "support.h"

using support::TempDir;

namespace {

// What the crash points of the write under test saw; a plain function pointer is all they get.
std::vector<std::string> g_points;
// When set, the directory of the file is moved here at "<step>.placed", so that syncing it fails.
std::string g_move_from, g_move_to;

void record_point(const std::string& name) {
  g_points.push_back(name);
  if (name == "t.placed" && !g_move_from.empty()) rename(g_move_from.c_str(), g_move_to.c_str());
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_points.clear();
    g_move_from.clear();
    g_move_to.clear();
  }
  TempDir dir;
};

struct PlaceCase {
  const char* name;
  std::optional<std::string> before;  // the file's content beforehand; none when missing
  bool replace;
  int result;
  int error;  // errno when the result is -1
  std::string after;
  std::vector<std::string> points;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kAllPoints = {"t.created", "t.written", "t.placed", "t.synced"};

class Place : public Durable, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Place, LeavesTheOldFileOrTheNewOneAndNoTemporary) {
  const PlaceCase& c = GetParam();
  std::string path = dir.file("f"), temp = dir.file("f.part");
  if (c.before) support::write_file(path, *c.before);
  errno = 0;
  EXPECT_EQ(place_file_durably(path, temp, "new", c.replace, "t", record_point), c.result);
  if (c.result < 0) {
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(support::read_file(path), c.after);
  EXPECT_FALSE(support::exists(temp));
  EXPECT_EQ(g_points, c.points);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Place,
    ::testing::Values(PlaceCase{"renamed_into_place", std::nullopt, true, 0, 0, "new", kAllPoints},
                      PlaceCase{"renamed_over_the_old", std::string("old"), true, 0, 0, "new", kAllPoints},
                      PlaceCase{"linked_into_place", std::nullopt, false, 0, 0, "new", kAllPoints},
                      PlaceCase{"a_link_never_replaces", std::string("old"), false, -1, EEXIST, "old",
                                {"t.created", "t.written"}}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST_F(Durable, ATemporaryThatCannotBeCreatedFailsBeforeAnyPoint) {
  errno = 0;
  EXPECT_EQ(place_file_durably(dir.file("no/f"), dir.file("no/f.tmp"), "new", true, "t", record_point), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(g_points.empty());
}

// A temporary name that someone made a link to another file is never followed.
TEST_F(Durable, ATemporaryThatIsASymbolicLinkIsRefused) {
  support::write_file(dir.file("other"), "keep");
  ASSERT_EQ(symlink(dir.file("other").c_str(), dir.file("f.tmp").c_str()), 0);
  errno = 0;
  EXPECT_EQ(place_file_durably(dir.file("f"), dir.file("f.tmp"), "new", true, "t", nullptr), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(support::read_file(dir.file("other")), "keep");
  EXPECT_FALSE(support::exists(dir.file("f")));
}

TEST_F(Durable, ADirectoryThatCannotBeSyncedIsToldApartFromAFailure) {
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  g_move_from = dir.file("d");
  g_move_to = dir.file("moved");
  errno = 0;
  EXPECT_EQ(place_file_durably(dir.file("d/f"), dir.file("d/f.tmp"), "new", true, "t", record_point), 1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(support::read_file(dir.file("moved/f")), "new");
  EXPECT_EQ(g_points, kAllPoints);
}

TEST_F(Durable, WritesAllBytesThroughAPipeThatTakesThemInParts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data;
  for (int i = 0; data.size() < 1024 * 1024; ++i) data += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST_F(Durable, AWriteThatFailsSaysWhy) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(write_all(fd, "x", 1));
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

TEST_F(Durable, SyncsADirectoryAndSaysWhyNot) {
  EXPECT_TRUE(sync_directory(dir.path()));
  support::write_file(dir.file("plain"), "");
  for (auto [path, error] : std::vector<std::pair<std::string, int>>{{dir.file("missing"), ENOENT},
                                                                     {dir.file("plain"), ENOTDIR}}) {
    errno = 0;
    EXPECT_FALSE(sync_directory(path)) << path;
    EXPECT_EQ(errno, error) << path;
  }
}

TEST(DirectoryOf, IsThePartBeforeTheLastSlash) {
  for (auto [path, directory] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b/c", "/a/b"}, {"a/b", "a"}, {"/a", "/"}, {"a", "."}, {"a/b/", "a/b"}})
    EXPECT_EQ(directory_of(path), directory) << path;
}

// A temporary left by a crash is written over, and no temporary stays behind.
TEST_F(Durable, AWholeFileWriteGoesThroughItsTemporary) {
  std::string path = dir.file("latch");
  support::write_file(path + ".tmp", "cut sho");
  EXPECT_EQ(write_file_durably(path, "whole"), 0);
  EXPECT_EQ(support::read_file(path), "whole");
  EXPECT_FALSE(support::exists(path + ".tmp"));
  EXPECT_EQ(write_file_durably(dir.file("no/latch"), "x"), -1);
}

TEST_F(Durable, ARemovalIsDoneWhenTheFileIsGone) {
  support::write_file(dir.file("f"), "x");
  EXPECT_EQ(remove_file_durably(dir.file("f")), 0);
  EXPECT_FALSE(support::exists(dir.file("f")));
  EXPECT_EQ(remove_file_durably(dir.file("f")), 0);
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  EXPECT_EQ(remove_file_durably(dir.file("d")), -1);
  EXPECT_TRUE(support::exists(dir.file("d")));
}

}  // namespace
