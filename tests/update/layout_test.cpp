// The versions side by side and their links, and the package's program unpacked with the real
// dpkg-deb: what is placed is whole, what is left half-way is only ever beside its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "settings/settings.h"
#include "support.h"
#include "update/layout.h"
#include "update/manifest.h"
#include "update/unpack.h"

namespace {

// Drives the layout functions on real directories and symbolic links under a temporary base, and
// unpack_program on packages that dpkg-deb builds on the spot. A version lives in
// versions/<version>/rcunit, and the links current and good name one by a relative path, so the
// tests read both the link's text and the file reached through it. Packages and source files are
// made in a second directory, work, apart from the tree under test. This helper gives "" when the
// path is no link or is absent, as the error code keeps read_symlink from throwing.
std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

class Layout : public ::testing::Test {
 protected:
  void SetUp() override { support::start_logging(base.path() + "/"); }
  std::string file(const std::string& name) const { return base.file(name); }
  // A package with these files (path under the root, content); built by dpkg-deb.
  std::string package(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string root = work.file("root");
    // A test may build several packages from this one root. Without the removal, the program of an
    // earlier package would be packed into the one meant to lack it.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/DEBIAN");
    support::write_file(root + "/DEBIAN/control", std::string("Package: rcunit\nVersion: 2.0.0\nArchitecture: ") +
                                                      unit_architecture() + "\nMaintainer: t <t@t>\nDescription: t\n");
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
      support::write_file(root + "/" + path, content, 0755);
    }
    std::string deb = work.file("p.deb");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string does not allow.
    EXPECT_EQ(system(("dpkg-deb -Zgzip -b " + root + " " + deb + " >/dev/null").c_str()), 0);
    return deb;
  }
  support::TempDir base, work;
};

TEST_F(Layout, TheRunningVersionIsWhatCurrentPointsTo) {
  // With no current link the version built into the program answers, while layout_linked_version
  // gives "".
  EXPECT_EQ(layout_running_version(), RCUNIT_VERSION);
  EXPECT_EQ(layout_linked_version("current"), "");
  // The version is the last part of the link's target; no directory 3.1.4 is made here.
  ASSERT_EQ(symlink("versions/3.1.4", file("current").c_str()), 0);
  EXPECT_EQ(layout_running_version(), "3.1.4");
}

TEST_F(Layout, AVersionIsPlacedWholeAndReplacedInOneStep) {
  // Both sources are 0644, so the 0755 found below must come from layout_install and not from a
  // copied mode.
  support::write_file(work.file("one"), "first program", 0644);
  support::write_file(work.file("two"), "second program", 0644);
  std::string why;
  ASSERT_TRUE(layout_install(work.file("one"), "2.0.0", why)) << why;
  EXPECT_EQ(support::read_file(file("versions/2.0.0/rcunit")), "first program");
  struct stat st {};
  ASSERT_EQ(stat(file("versions/2.0.0/rcunit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(layout_link("current", "2.0.0", why)) << why;
  // The same version again takes the place of the one there, which a link still names.
  ASSERT_TRUE(layout_install(work.file("two"), "2.0.0", why)) << why;
  // Read through current, which was linked before the second install: the link still holds and
  // leads to the new bytes.
  EXPECT_EQ(support::read_file(file("current/rcunit")), "second program");
  EXPECT_FALSE(support::exists(file("versions/2.0.0.part")));
  // A link is never followed as the program.
  ASSERT_EQ(symlink(work.file("one").c_str(), work.file("link").c_str()), 0);
  // The link leads to a readable file, so the refusal is for its being a link.
  EXPECT_FALSE(layout_install(work.file("link"), "2.1.0", why));
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
  EXPECT_FALSE(support::exists(file("versions/2.1.0")));
  EXPECT_FALSE(support::exists(file("versions/2.1.0.part")));
}

TEST_F(Layout, TheFirstUpdateInstallsTheRunningProgram) {
  std::string why;
  ASSERT_TRUE(layout_first_time("1.0.0", why)) << why;
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole executables.
  EXPECT_TRUE(support::read_file(file("versions/1.0.0/rcunit")) == support::read_file("/proc/self/exe"));
  EXPECT_EQ(link_of(file("current")), "versions/1.0.0");
  EXPECT_EQ(link_of(file("good")), "versions/1.0.0");
  // Once laid out, nothing changes.
  ASSERT_TRUE(layout_link("good", "0.9.0", why)) << why;
  // good was moved to 0.9.0 just before. If the second call laid everything out again, good would
  // be back at 1.0.0.
  ASSERT_TRUE(layout_first_time("1.0.0", why)) << why;
  EXPECT_EQ(link_of(file("good")), "versions/0.9.0");
  // A leftover current.new would mean that a link was begun and not moved into place.
  EXPECT_FALSE(support::exists(file("current.new")));
}

TEST_F(Layout, LeftoversGoButVersionsStay) {
  for (const char* d : {"versions/1.0.0", "versions/1.2.0.part", "update/download", "update/unpack.77/usr"})
    std::filesystem::create_directories(file(d));
  support::write_file(file("versions/1.0.0/rcunit"), "p");
  support::write_file(file("update/download/rcunit_1.2.0_x.deb.part"), "half");
  support::write_file(file("update/state.json"), "{}");
  // Finished versions and the state file must survive, since the next start reads them; the
  // ".part" directory, the downloads and the unpack directory go with all they hold.
  layout_remove_leftovers();
  EXPECT_TRUE(support::exists(file("versions/1.0.0/rcunit")));
  EXPECT_TRUE(support::exists(file("update/state.json")));
  for (const char* gone : {"versions/1.2.0.part", "update/download", "update/unpack.77"}) EXPECT_FALSE(support::exists(file(gone))) << gone;
}

TEST_F(Layout, OnlyThePackagesProgramIsTaken) {
  std::string program, why;
  std::string dir = unpack_dir();
  // The test calls unpack_program directly, so it makes the parent of the unpack directory itself.
  std::filesystem::create_directories(file("update"));
  ASSERT_TRUE(unpack_program(package({{"usr/bin/rcunit", "the program"}}), dir, program, why)) << why;
  EXPECT_EQ(program, dir + "/usr/bin/rcunit");
  EXPECT_EQ(support::read_file(program), "the program");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
  } without[] = {
      {"no program", {{"usr/share/doc/rcunit/README", "x"}}},
      {"the program elsewhere", {{"usr/local/bin/rcunit", "x"}}},
  };
  // The directory is the one used above, where the first package's program was unpacked. The
  // refusals show that a program left from an earlier unpacking is not taken for this package's.
  for (const Case& c : without) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(unpack_program(package(c.files), dir, program, why));
    EXPECT_EQ(why, "the package holds no program usr/bin/rcunit (a regular file)");
  }
  support::write_file(work.file("junk.deb"), "not a package");
  EXPECT_FALSE(unpack_program(work.file("junk.deb"), dir, program, why));
  // rfind from position 0 tests the start only; the rest of the message is dpkg-deb's own.
  EXPECT_EQ(why.rfind("dpkg-deb -x exited with status 2: dpkg-deb: error: ", 0), 0u) << why;
}

}  // namespace
