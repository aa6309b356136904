// A new version's trial and its end. After an update switched `<base>/current` to a new version,
// that version runs on trial: it counts as good only when, within update_trial_s, it has said
// ready to the service manager, reached a broker and subscribed (and published "online" where
// its status topic is granted) and passed its self-test. Then `<base>/good` points to it and the
// versions but it and the one before are removed. Anything else ends in a rollback: the program
// that judges how a run ended (`rcunit --stopped`, run by the service manager from `good`)
// switches `current` back to the proven version.
#pragma once

#include <cstdint>
#include <string>

// The links and directories of the versions under the base directory.
std::string versions_dir();              // base_path("versions")
std::string version_link(const char* name);  // base_path("current"), base_path("good")
// The version a link points to ("versions/<v>" → "<v>"), or "" when it is no such link.
std::string version_of_link(const std::string& link);
// Makes `link` point to versions/<version>: a new link beside it renamed over it, the directory
// synced. 0, or -1 with errno set.
int version_link_set(const std::string& link, const std::string& version);

// At start, before the broker: whether this run is the version on trial (its trial then counts
// from here).
bool trial_begin_run();
bool trial_running();

// What the trial waits for, each said once as it happens.
void trial_note_ready();
void trial_note_online();

// The self-test: the model set up and at rest, the power monitor answering or absent, the
// topics made. "" when it passes, else what failed. Set by supervision, which sees all of them.
using TrialSelfTest = std::string (*)();
void trial_self_test_set(TrialSelfTest test);

// Each second (the telemetry loop): a trial whose conditions are met is marked good; one whose
// time is up, or whose self-test failed, is recorded as failed and the program ends through
// the hook (exit status 76) so that the run's judge rolls it back.
void trial_check(int64_t now_s);
using TrialFailed = void (*)(const std::string& why);
void trial_failed_set(TrialFailed hook);

// How a run ended, as the service manager tells its ExecStopPost ($SERVICE_RESULT, $EXIT_CODE,
// $EXIT_STATUS): rolls a trial back unless the run was marked good or stopped cleanly (the
// trial then goes on at the next start; after kTrialStarts starts without proving itself it is
// rolled back too). Returns the reason of a rollback, "" when there was none.
constexpr int kTrialStarts = 3;
std::string trial_judge_end(const std::string& service_result, const std::string& exit_code,
                            const std::string& exit_status);
// The version on trial cannot even be executed (`why`): back to the proven one at once.
std::string trial_roll_back(const std::string& why);

// At launch, before the new version is executed: rolls back a trial started kTrialStarts times
// without proving itself, or counts one more start of it. The reason of a rollback, or "".
std::string trial_judge_launch();

// Exit statuses of the program's own restarts: into a new version, and a failed trial.
constexpr int kExitUpdated = 75;
constexpr int kExitTrialFailed = 76;

void trial_reset();  // tests
