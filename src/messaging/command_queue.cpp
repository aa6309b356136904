/*
 * Takes commands from their arrival to their reply. command_put applies a command on the calling
 * thread if it can claim the queue, and otherwise posts it to the worker, whose thread runs the
 * same command_apply. That function first checks the two deadlines, then passes the motion on and
 * turns the answer into a reply on the command's route. Because it can run on either thread, the
 * state it shares here is atomic or locked.
 */
#include "messaging/command_queue.h"

#include <atomic>
#include <mutex>

#include "actuation/actuation.h"
#include "base/clock.h"
#include "base/worker_thread.h"
#include "logging/log.h"
#include "messaging/status.h"
#include "messaging/unit_clock.h"

namespace {

std::atomic<CommandClock> clock_now{nullptr};

std::chrono::steady_clock::time_point clock_reading() {
  // Loaded once, so that the pointer tested is the one called even if command_clock_set changes it
  // in between.
  CommandClock c = clock_now.load();
  return c ? c() : std::chrono::steady_clock::now();
}

bool is_drive(const PendingCommand& c) { return c.motion.kind == MotionCommand::Kind::kDrive; }

bool same_target(const PendingCommand& a, const PendingCommand& b) {
  if (a.motion.kind != b.motion.kind) return false;
  // record[1] is the pin of a pin command but the mode of a drive command, so it is compared for
  // pins only. Two drive commands with different modes count as the same target; pins 5 and 6 do
  // not, nor do a drive and a pin command.
  return is_drive(a) || a.motion.record[1] == b.motion.record[1];
}

const char* kind_name(const PendingCommand& c) { return is_drive(c) ? "drive" : "pin"; }

// A sender that keeps driving a latched unit gets its refusals, the log one line a second.
void refused_while_latched() {
  static std::mutex last_lock;
  static std::chrono::steady_clock::time_point last{};
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(last_lock);
    // The zero time point means that nothing was logged yet, so the first refusal is always
    // logged. A suppressed one does not move `last`: refusals at 0, 0.6 and 1.2 seconds log the
    // first and the third.
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) return;
    last = now;
  }
  my_zlog_warn("Command refused: emergency stop latched");
}

void run_command(PendingCommand& command) { command_apply(command); }

// Only the newest command per output waits, so the queue stays short whatever arrives.
constexpr size_t kMaxWaiting = 512;

WorkerThread<PendingCommand>& queue() {
  // Never destroyed: the thread may still wait when the process ends.
  static auto* q = new WorkerThread<PendingCommand>(run_command, kMaxWaiting);
  return *q;
}

}  // namespace

void command_apply(const PendingCommand& command) {
  // Checked here rather than when queued, because the time that matters is the one spent waiting.
  // A command without an expiry holds the largest time point, which the clock does not reach.
  if (clock_reading() >= command.expires) {
    my_zlog_warn("Command dropped: its %s command expired while it waited", kind_name(command));
    ack_send(command.route, AckResult::kDropped, kAckExpired, "its message expiry passed while it waited");
    return;
  }
  // This deadline is on the unit's clock, not the steady one above, and a command is still good at
  // exactly fresh_until. An unstamped command skips the clock reading.
  if (command.fresh_until != INT64_MAX && unit_clock_ms() > command.fresh_until) {
    my_zlog_warn("Command dropped: its %s command went stale while it waited", kind_name(command));
    ack_send(command.route, AckResult::kDropped, kAckStale, "its time to live passed while it waited");
    return;
  }
  bool drive = is_drive(command);
  MotionAnswer answer = motion_command(command.motion, monotonic_ms());
  // Done before the outcome is looked at, since the holder is reported separately from whether the
  // motion was applied.
  if (answer.holder_changed) status_refresh();
  switch (answer.motion) {
    case Motion::kApplied:
      my_zlog_debug(drive ? "进入pwm控制" : "进入引脚控制");
      ack_send(command.route, AckResult::kApplied, kAckApplied, "");
      break;
    case Motion::kNoDrive:
      my_zlog_debug("进入pwm控制");
      ack_send(command.route, AckResult::kIgnored, kAckIgnored,
               active_model() ? "this model takes no drive commands" : "no model runs on this ID");
      break;
    case Motion::kNoWrite:
      my_zlog_debug("进入pwm控制");
      ack_send(command.route, AckResult::kIgnored, kAckNoWrite,
               "this model writes nothing for mode " + std::to_string(command.motion.record[1]) + " value " +
                   std::to_string(command.motion.record[2]));
      break;
    case Motion::kNotOutput:
      my_zlog_debug("进入引脚控制");
      ack_send(command.route, AckResult::kIgnored, kAckNotOutput,
               "pin " + std::to_string(command.motion.record[1]) + " is not an output of this model");
      break;
    case Motion::kLatched:
      // Only the log line is limited to one a second; each refused command still gets its reply.
      refused_while_latched();
      ack_send(command.route, AckResult::kRefused, kAckLatched, "emergency stop latched");
      break;
    case Motion::kBeforeRearm:
      my_zlog_warn("Command dropped: it arrived before the re-arm");
      ack_send(command.route, AckResult::kDropped, kAckBeforeRearm, "it arrived before the re-arm");
      break;
    case Motion::kHeld:
      ack_send(command.route, reply_logged(AckResult::kRefused, kAckHeld, "Command refused: %s", answer.why.c_str()));
      break;
    case Motion::kHalted:
      ack_send(command.route, AckResult::kRefused, kAckHalted, "the unit is stopping");
      break;
  }
}

void command_put(const PendingCommand& command) {
  WorkerThread<PendingCommand>& q = queue();
  // Nothing waits and nothing is being applied: the caller applies it at once, without the
  // hand-over to another thread. Commands wait only behind a command being applied.
  if (q.claim()) {
    command_apply(command);
    // command_apply returns from several places, so the claim is released here, where all of them
    // come back.
    q.release();
    return;
  }
  // The copy is given away to the queue, while `command` itself is still needed by the matching
  // below, by the reply when the queue is full and by the direct application at the end.
  PendingCommand copy = command, superseded;
  auto same = [&command](const PendingCommand& waiting) { return same_target(waiting, command); };
  switch (q.post(std::move(copy), same, superseded)) {
    case WorkerThread<PendingCommand>::Posted::kQueued:
      return;
    case WorkerThread<PendingCommand>::Posted::kSuperseded:
      my_zlog_debug("Command superseded: a newer %s command arrived while it waited", kind_name(superseded));
      // The reply goes to the older command's route. The new one is answered later, when it is
      // applied, dropped or superseded in its turn.
      ack_send(superseded.route, AckResult::kSuperseded, kAckSuperseded,
               "a newer command for the same output arrived while it waited");
      return;
    case WorkerThread<PendingCommand>::Posted::kFull:
      // The newcomer is the one refused; those already waiting keep their places.
      my_zlog_warn("Command dropped: %zu commands wait", kMaxWaiting);
      ack_send(command.route, AckResult::kDropped, kAckBusy, "too many commands wait");
      return;
    case WorkerThread<PendingCommand>::Posted::kNotRunning:
      break;
  }
  // Without a running command thread every command is applied at once.
  command_apply(command);
}

bool command_thread_start() {
  if (queue().start() != 0) {
    my_zlog_error("Failed to create the command thread");
    return false;
  }
  return true;
}

void command_thread_stop() {
  // The commands taken out here are discarded without a reply; command_drop_waiting is the call
  // that answers them.
  queue().take_waiting();
  queue().stop();
}

void command_drop_waiting(const std::string& reason, int code) {
  // The commands are out of the queue before the first is answered, so the command thread cannot
  // apply one that is being reported as dropped.
  for (const PendingCommand& c : queue().take_waiting()) {
    my_zlog_warn("Command dropped: %s", reason.c_str());
    ack_send(c.route, AckResult::kDropped, code, reason);
  }
}

void command_clock_set(CommandClock clock) { clock_now = clock; }

int command_waiting() { return static_cast<int>(queue().waiting()); }

void command_hold(bool hold) { queue().hold(hold); }
