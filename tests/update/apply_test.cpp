// What an update cut short by the end of the program leaves for the next start: the state says
// it failed and why, and its half-done files go; a trial stays as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/handles.h"
#include "config_server.h"

#include "settings/settings.h"
#include "support.h"
#include "update/apply.h"
#include "update/state.h"

namespace {

using support::output_of;

class Recover : public ::testing::Test {
 protected:
  void SetUp() override { support::start_logging(base.path() + "/"); }
  UpdateState written(const std::string& step) {
    UpdateState s;
    s.step = step;
    s.version = "1.2.0";
    s.previous = "1.0.0";
    EXPECT_EQ(update_state_write(s), 0);
    std::filesystem::create_directories(base.file("update/download"));
    std::filesystem::create_directories(base.file("versions/1.2.0.part"));
    support::write_file(base.file("update/download/rcunit_1.2.0_x.deb.part"), "half");
    update_state_forget();
    update_recover();
    UpdateState after;
    EXPECT_TRUE(update_state_read(after));
    return after;
  }
  support::TempDir base;
};

TEST_F(Recover, AStepCutShortIsAFailure) {
  for (const char* step : {"downloading", "checking", "unpacking", "switching"}) {
    SCOPED_TRACE(step);
    UpdateState s = written(step);
    EXPECT_EQ(s.step, "done");
    EXPECT_EQ(s.result, "failed");
    EXPECT_EQ(s.reason, std::string("the program ended while ") + step);
    EXPECT_EQ(s.version, "1.2.0");
    EXPECT_EQ(s.previous, "1.0.0");
    EXPECT_FALSE(support::exists(base.file("update/download")));
    EXPECT_FALSE(support::exists(base.file("versions/1.2.0.part")));
  }
}

TEST_F(Recover, ATrialOrAnEndIsLeft) {
  for (const char* step : {"trial", "done"}) {
    SCOPED_TRACE(step);
    UpdateState s = written(step);
    EXPECT_EQ(s.step, step);
    EXPECT_EQ(s.result, "");
    EXPECT_TRUE(support::exists(base.file("update/download/rcunit_1.2.0_x.deb.part")));
  }
}


// What the callbacks saw, in order: "progress", "done <fault> <reason>", "switched". They run
// on the update's thread.
std::mutex seen_lock;
std::vector<std::string> seen;
void saw(const std::string& what) {
  std::lock_guard<std::mutex> g(seen_lock);
  seen.push_back(what);
}
std::vector<std::string> seen_so_far() {
  std::lock_guard<std::mutex> g(seen_lock);
  return seen;
}
void saw_progress() { saw("progress"); }
void saw_switched() { saw("switched"); }

// The whole update through its thread, from a real HTTPS server, with the callbacks of its caller.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    support::start_logging(base.path() + "/");
    support::make_tls_files(tls.path());
    std::string tool = std::string(RCUNIT_SOURCE_DIR) + "/tools/rcunit-sign";
    ASSERT_EQ(system((tool + " keygen " + work.file("private.pem") + " " + work.file("public.pem")).c_str()), 0);
    std::string root = work.file("root");
    std::filesystem::create_directories(root + "/DEBIAN");
    std::filesystem::create_directories(root + "/usr/bin");
    std::filesystem::create_directories(work.file("served"));
    support::write_file(root + "/DEBIAN/control", std::string("Package: rcunit\nVersion: 2.0.0\nArchitecture: ") +
                                                      unit_architecture() + "\nMaintainer: t <t@t>\nDescription: t\n");
    support::write_file(root + "/usr/bin/rcunit", "#!/bin/sh\n", 0755);
    ASSERT_EQ(system(("dpkg-deb -Zgzip -b " + root + " " + work.file("served/p.deb") + " >/dev/null").c_str()), 0);
    std::string json = output_of(tool + " manifest " + work.file("private.pem") + " " + work.file("served/p.deb"));
    JsonHandle manifest{cJSON_Parse(json.c_str())};
    std::string why;
    ASSERT_TRUE(manifest_read(manifest.get(), request.manifest, why)) << why;
    server = std::make_unique<support::ConfigServer>(
        server_dir.path(), std::vector<std::string>{"--serve", work.file("served"), "--cert", tls.file("server.crt"),
                                                    "--key", tls.file("server.key")});
    request.url = server->url() + "/p.deb";
    g_settings.update_public_key = work.file("public.pem");
    g_settings.update_cafile = tls.file("ca.crt");
    update_on_progress(saw_progress);
    update_on_switched(saw_switched);
  }
  // Runs the update to its end (its answer, and the thread's end); what the callbacks saw.
  std::vector<std::string> applied() {
    std::string why;
    EXPECT_EQ(update_begin(request, [](UpdateFault f, const std::string& reason) {
      saw("done " + std::to_string(static_cast<int>(f)) + " " + reason);
    }, why), UpdateFault::kNone) << why;
    EXPECT_TRUE(support::wait_until([] {
      for (const std::string& s : seen_so_far())
        if (s.rfind("done", 0) == 0) return true;
      return false;
    }, std::chrono::seconds(30)));
    update_stop();
    return seen_so_far();
  }
  support::TempDir base, work, tls, server_dir;
  std::unique_ptr<support::ConfigServer> server;
  UpdateRequest request;
};

TEST_F(Apply, TheHookComesOnceTheReplyIsSent) {
  std::vector<std::string> progress(5, "progress");  // downloading .. switching, then switched
  progress.push_back("done 0 ");
  progress.push_back("switched");
  EXPECT_EQ(applied(), progress);
  EXPECT_EQ(update_state_last().step, "trial");
}

TEST_F(Apply, AFailureAnswersAndNeverSwitches) {
  // A changed manifest is refused at once: no thread, no callback.
  UpdateRequest changed = request;
  changed.manifest.sha256 = std::string(64, '0');
  std::string why;
  EXPECT_EQ(update_begin(changed, [](UpdateFault, const std::string&) { saw("done"); }, why),
            UpdateFault::kManifest);
  EXPECT_TRUE(seen_so_far().empty());
  // Bytes that are not the manifest's: refused after the download, the state says so first.
  support::write_file(work.file("served/p.deb"), "other bytes");
  std::vector<std::string> got = applied();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "progress");  // the state "done", "failed"
  EXPECT_EQ(got[3].rfind("done 8 the package's SHA-256 is ", 0), 0u) << got[3];
  EXPECT_EQ(update_state_last().result, "failed");
  EXPECT_FALSE(support::exists(base.file("current")));
}

}  // namespace
