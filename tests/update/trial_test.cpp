// A new version's trial and the safe mode's count of runs, on a base directory of the test's:
// the links and files as the service's two entries leave them.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "actuation/motion.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"
#include "update/runs.h"
#include "update/state.h"
#include "update/trial.h"

namespace {

std::string self_path() {
  char p[PATH_MAX];
  return realpath("/proc/self/exe", p) ? p : "";
}

class Trial : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir.path());
    g_settings.base_dir = dir.path() + "/";
    trial_reset();
    failed_why.clear();
    trial_failed_set([](const std::string& why) { failed_why = why; });
    trial_self_test_set(nullptr);
  }
  void TearDown() override {
    trial_failed_set(nullptr);
    trial_self_test_set(nullptr);
    my_log_close();
  }
  // A version directory; its program is this test program (so that a trial of it is this run's).
  void version(const std::string& v) {
    ASSERT_EQ(mkdir(dir.file("versions").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(dir.file("versions/" + v).c_str(), 0755), 0);
    ASSERT_EQ(symlink(self_path().c_str(), dir.file("versions/" + v + "/rcunit").c_str()), 0);
  }
  // 1.0 proven and 1.1 on trial, as an update's switch leaves them.
  void on_trial(int starts = 0, int64_t deadline = time(nullptr) + 90) {
    version("1.0");
    version("1.1");
    ASSERT_EQ(version_link_set(version_link("good"), "1.0"), 0);
    ASSERT_EQ(version_link_set(version_link("current"), "1.1"), 0);
    UpdateState s;
    s.step = "trial";
    s.version = "1.1";
    s.previous = "1.0";
    s.starts = starts;
    s.trial_deadline_s = deadline;
    ASSERT_EQ(update_state_write(s), 0);
    support::write_file(dir.file("version.conf"), "1.1");
  }
  UpdateState state() {
    UpdateState s;
    EXPECT_TRUE(update_state_read(s));
    return s;
  }
  static std::string failed_why;
  support::TempDir dir;
};
std::string Trial::failed_why;

TEST_F(Trial, LinksNameVersionsAndNothingElse) {
  EXPECT_EQ(version_link_set(version_link("current"), "2.0"), 0);
  EXPECT_EQ(version_of_link(version_link("current")), "2.0");
  EXPECT_FALSE(support::exists(dir.file("current.new")));
  ASSERT_EQ(symlink("/usr/bin", dir.file("elsewhere").c_str()), 0);
  EXPECT_EQ(version_of_link(dir.file("elsewhere")), "");
  EXPECT_EQ(version_of_link(dir.file("missing")), "");
}

// A run that ends any way but proven rolls back; a clean stop lets the trial go on, until it
// has started too often without proving itself.
TEST_F(Trial, TheRunsJudgeRollsBackAFailedTrial) {
  struct Case {
    const char *result, *code, *status;
    int starts;
    std::string reason;  // "" : no rollback
  } cases[] = {
      {"watchdog", "killed", "ABRT", 1, "the service manager's watchdog killed it"},
      {"signal", "killed", "SEGV", 1, "it was killed by signal SEGV"},
      {"core-dump", "dumped", "ABRT", 1, "it dumped core on signal ABRT"},
      {"exit-code", "exited", "4", 1, "it ended with exit status 4"},
      {"exit-code", "exited", "7", 1, "it ended with exit status 7"},  // a refusal at start, on trial
      {"exit-code", "exited", "76", 1, "no broker within update_trial_s"},
      {"success", "killed", "TERM", 1, ""},  // stopped by the service manager
      {"success", "exited", "75", 0, ""},    // the switch's own restart
      {"success", "killed", "TERM", kTrialStarts, "it started 3 times without proving itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.result) + " " + c.code + " " + c.status);
    ASSERT_EQ(system(("rm -rf " + dir.file("versions")).c_str()), 0);
    remove(dir.file("good").c_str());
    remove(dir.file("current").c_str());
    on_trial(c.starts);
    if (std::string(c.status) == "76") {
      UpdateState s = state();
      s.reason = "no broker within update_trial_s";
      ASSERT_EQ(update_state_write(s), 0);
    }
    EXPECT_EQ(trial_judge_end(c.result, c.code, c.status), c.reason);
    bool rolled = !c.reason.empty();
    EXPECT_EQ(version_of_link(version_link("current")), rolled ? "1.0" : "1.1");
    EXPECT_EQ(support::read_file(dir.file("version.conf")), rolled ? "1.0" : "1.1");
    UpdateState after = state();
    EXPECT_EQ(after.step, rolled ? "done" : "trial");
    EXPECT_EQ(after.result, rolled ? "rolled back" : "");
    if (rolled) {
      EXPECT_EQ(after.reason, c.reason);
    }
    EXPECT_EQ(version_of_link(version_link("good")), "1.0");
  }
  // No trial: nothing to judge.
  UpdateState done = state();
  EXPECT_EQ(trial_judge_end("watchdog", "killed", "ABRT"), "");
  EXPECT_EQ(state().result, done.result);
}

TEST_F(Trial, AVersionThatProvesItselfBecomesTheGoodOne) {
  on_trial();
  version("0.9");  // an older one: removed once 1.1 is proven (1.0 stays, to go back to)
  ASSERT_TRUE(trial_begin_run());
  trial_check(time(nullptr));
  EXPECT_TRUE(trial_running());  // not ready and not online yet
  trial_note_ready();
  trial_note_online();
  trial_check(time(nullptr));
  EXPECT_FALSE(trial_running());
  EXPECT_EQ(version_of_link(version_link("good")), "1.1");
  EXPECT_EQ(state().step, "done");
  EXPECT_EQ(state().result, "good");
  EXPECT_TRUE(support::exists(dir.file("versions/1.0/rcunit")));
  EXPECT_FALSE(support::exists(dir.file("versions/0.9")));
  EXPECT_TRUE(failed_why.empty());
  // Proven: a later end of a run judges nothing.
  EXPECT_EQ(trial_judge_end("watchdog", "killed", "ABRT"), "");
}

TEST_F(Trial, ATrialFailsAtItsDeadlineOrItsSelfTest) {
  struct Case {
    bool ready, online;
    bool late;
    TrialSelfTest test;
    const char* why;
  } cases[] = {
      {false, false, true, nullptr, "not ready within update_trial_s"},
      {true, false, true, nullptr, "no broker within update_trial_s"},
      {true, true, false, [] { return std::string("the power monitor does not answer"); },
       "the self-test failed: the power monitor does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(system(("rm -rf " + dir.file("versions")).c_str()), 0);
    remove(dir.file("good").c_str());
    remove(dir.file("current").c_str());
    trial_reset();
    failed_why.clear();
    int64_t now = time(nullptr);
    on_trial(0, now + 90);
    trial_self_test_set(c.test);
    ASSERT_TRUE(trial_begin_run());
    if (c.ready) trial_note_ready();
    if (c.online) trial_note_online();
    trial_check(c.late ? now + 91 : now);
    EXPECT_EQ(failed_why, c.why);
    EXPECT_EQ(state().reason, c.why);
    // The run's judge takes it from there with the program's exit status.
    EXPECT_EQ(trial_judge_end("exit-code", "exited", "76"), c.why);
    EXPECT_EQ(version_of_link(version_link("current")), "1.0");
  }
}

// A program that is not the trial's version (a development build run by hand) is on no trial.
TEST_F(Trial, OnlyTheTrialVersionsOwnRunCounts) {
  on_trial();
  ASSERT_EQ(unlink(dir.file("versions/1.1/rcunit").c_str()), 0);
  support::write_file(dir.file("versions/1.1/rcunit"), "#!/bin/sh\n");
  EXPECT_FALSE(trial_begin_run());
  EXPECT_EQ(state().starts, 0);
}

TEST_F(Trial, TheLaunchCountsStartsAndRollsBackTooMany) {
  on_trial(kTrialStarts - 1);
  EXPECT_EQ(trial_judge_launch(), "");
  EXPECT_EQ(state().starts, kTrialStarts);  // counted before the version runs
  UpdateState s = state();
  s.starts = kTrialStarts;
  ASSERT_EQ(update_state_write(s), 0);
  EXPECT_EQ(trial_judge_launch(), "it started 3 times without proving itself");
  EXPECT_EQ(version_of_link(version_link("current")), "1.0");
}

// ---------------------------------------------------------------------------------------------
// The safe mode's count

class Runs : public Trial {};

TEST_F(Runs, AbnormalEndsAreTold) {
  struct Case {
    const char *result, *code, *status, *abnormal;
  } cases[] = {
      {"success", "killed", "TERM", ""},
      {"success", "exited", "0", ""},
      {"exit-code", "exited", "7", ""},
      {"exit-code", "exited", "75", ""},
      {"exit-code", "exited", "5", "it ended with exit status 5"},
      {"signal", "killed", "KILL", "it was killed by signal KILL"},
      {"watchdog", "killed", "ABRT", "the service manager's watchdog killed it"},
      {"core-dump", "dumped", "SEGV", "it dumped core on signal SEGV"},
      {"timeout", "killed", "KILL", ""},  // a stop that took too long: the manager's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.result) + " " + c.code + " " + c.status);
    EXPECT_EQ(run_end_abnormal(c.result, c.code, c.status), c.abnormal);
  }
  EXPECT_EQ(run_end_text("killed", "TERM"), "killed by signal TERM");
  EXPECT_EQ(run_end_text("exited", "0"), "exit status 0");
}

TEST_F(Runs, EnoughAbnormalEndsWithinTheWindowPutTheUnitInSafeMode) {
  const int64_t t0 = 1798000000;
  ASSERT_EQ(runs_record_end("signal", "killed", "SEGV", t0), 0);
  // Far apart: the first is out of the window when the next two come.
  ASSERT_EQ(runs_record_end("watchdog", "killed", "ABRT", t0 + 200), 0);
  ASSERT_EQ(runs_record_end("success", "killed", "TERM", t0 + 205), 0);  // not counted
  ASSERT_EQ(runs_record_end("signal", "killed", "SEGV", t0 + 210), 0);
  EXPECT_FALSE(runs_safe_mode(t0 + 211, 3, 120).on);
  ASSERT_EQ(runs_record_end("core-dump", "dumped", "ABRT", t0 + 220), 0);
  SafeMode m = runs_safe_mode(t0 + 221, 3, 120);
  EXPECT_TRUE(m.on);
  EXPECT_EQ(m.reason, "3 abnormal ends within 120 s");
  EXPECT_EQ(m.last_exit, "dumped core on signal ABRT");
  // It stays across starts, however long after, until cleared.
  EXPECT_TRUE(runs_safe_mode(t0 + 100000, 3, 120).on);
  ASSERT_EQ(runs_clear(), 0);
  EXPECT_FALSE(runs_safe_mode(t0 + 100001, 3, 120).on);
}

TEST_F(Runs, TheRecordStaysBounded) {
  for (int i = 0; i < 300; ++i) ASSERT_EQ(runs_record_end("signal", "killed", "SEGV", 1000 + i), 0);
  std::string text = support::read_file(dir.file("runs.json"));
  EXPECT_LT(text.size(), 2000u) << text.size();
  EXPECT_TRUE(runs_safe_mode(1300, 3, 120).on);
}

// Each start is counted and told why it happened, from how the run before ended or from its
// having left no end; the counts over the unit's life outlast the safe mode's clearing.
TEST_F(Runs, StartsAreCountedWithWhyTheyHappened) {
  auto start_reason = [&] {
    std::string text = support::read_file(dir.file("runs.json"));
    std::smatch m;
    return std::regex_search(text, m, std::regex(R"x("start_reason":"([^"]*)")x")) ? m[1].str() : "(none)";
  };
  auto count = [&](const char* name) {
    std::string text = support::read_file(dir.file("runs.json"));
    std::smatch m;
    return std::regex_search(text, m, std::regex(std::string("\"") + name + R"(":(\d+))")) ? std::stoi(m[1]) : -1;
  };
  ASSERT_EQ(runs_count_start(), 0);
  EXPECT_EQ(start_reason(), "the first start");
  struct Step {
    const char *code, *status, *reason;  // code "": no end recorded (a power loss)
  } steps[] = {
      {"exited", "75", "the run before switched to a new version"},
      {"exited", "76", "the run before failed its trial"},
      {"killed", "TERM", "the run before was stopped (killed by signal TERM)"},
      {"", "", "the run before left no end (a power loss, or the machine stopped)"},
      {"killed", "SEGV", "the run before ended: killed by signal SEGV"},
      {"dumped", "ABRT", "the run before ended: dumped core on signal ABRT"},
      {"exited", "0", "the run before was stopped (exit status 0)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reason);
    if (*step.code) {
      // As the service manager tells them: a stop's TERM is a success.
      std::string code = step.code, status = step.status;
      std::string result = code == "exited" ? (status == "0" ? "success" : "exit-code")
                           : code == "killed" ? (status == "TERM" ? "success" : "signal")
                                              : "core-dump";
      ASSERT_EQ(runs_record_end(result, step.code, step.status, 1000), 0);
    }
    ASSERT_EQ(runs_count_start(), 0);
    EXPECT_EQ(start_reason(), step.reason);
  }
  EXPECT_EQ(count("starts"), 8);
  EXPECT_EQ(count("abnormal_ends"), 2);
  ASSERT_EQ(runs_clear(), 0);
  EXPECT_EQ(count("starts"), 8);
  EXPECT_EQ(count("abnormal_ends"), 2);
}

}  // namespace
