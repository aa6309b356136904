#include "messaging/command_queue.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "actuation/actuation.h"
#include "base/clock.h"
#include "logging/log.h"
#include "messaging/status.h"

namespace {

std::mutex lock;
std::condition_variable wake;
std::deque<PendingCommand> waiting;
bool running = false;
bool stopping = false;
bool held = false;
bool applying = false;  // a command is being applied, by either thread
pthread_t thread;
std::atomic<CommandClock> clock_now{nullptr};

std::chrono::steady_clock::time_point clock_reading() {
  CommandClock c = clock_now.load();
  return c ? c() : std::chrono::steady_clock::now();
}

bool is_drive(const PendingCommand& c) { return c.motion.kind == MotionCommand::Kind::kDrive; }

bool same_target(const PendingCommand& a, const PendingCommand& b) {
  if (a.motion.kind != b.motion.kind) return false;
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
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) return;
    last = now;
  }
  my_zlog_warn("Command refused: emergency stop latched");
}

void* command_thread(void*) {
  std::unique_lock<std::mutex> g(lock);
  for (;;) {
    wake.wait(g, [] { return stopping || (!held && !applying && !waiting.empty()); });
    if (stopping) return nullptr;
    PendingCommand next = waiting.front();
    waiting.pop_front();
    applying = true;
    g.unlock();
    command_apply(next);
    g.lock();
    applying = false;
  }
}

}  // namespace

void command_apply(const PendingCommand& command) {
  if (clock_reading() >= command.expires) {
    my_zlog_warn("Command dropped: its %s command expired while it waited", kind_name(command));
    ack_send(command.route, AckResult::kDropped, kAckExpired, "its message expiry passed while it waited");
    return;
  }
  bool drive = is_drive(command);
  MotionAnswer answer = motion_command(command.motion, monotonic_ms());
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
  {
    std::lock_guard<std::mutex> g(lock);
    // Nothing waits and nothing is being applied: the caller applies it at once, without the
    // hand-over to another thread. Commands wait only behind a command being applied.
    if (running && !held && waiting.empty() && !applying) {
      applying = true;
    } else if (running) {
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (!same_target(*it, command)) continue;
        my_zlog_debug("Command superseded: a newer %s command arrived while it waited", kind_name(*it));
        ack_send(it->route, AckResult::kSuperseded, kAckSuperseded, "a newer command for the same output arrived while it waited");
        waiting.erase(it);
        break;
      }
      waiting.push_back(command);
      wake.notify_one();
      return;
    }
  }
  command_apply(command);
  std::lock_guard<std::mutex> g(lock);
  applying = false;
  if (!waiting.empty()) wake.notify_one();
}

bool command_thread_start() {
  std::lock_guard<std::mutex> g(lock);
  if (running) return true;
  stopping = false;
  if (pthread_create(&thread, nullptr, command_thread, nullptr) != 0) {
    my_zlog_error("Failed to create the command thread");
    return false;
  }
  running = true;
  return true;
}

void command_thread_stop() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!running) return;
    stopping = true;
    wake.notify_one();
  }
  pthread_join(thread, nullptr);
  std::lock_guard<std::mutex> g(lock);
  running = false;
  held = false;
  applying = false;
  waiting.clear();
}

void command_drop_waiting(const std::string& reason, int code) {
  std::deque<PendingCommand> dropped;
  {
    std::lock_guard<std::mutex> g(lock);
    dropped.swap(waiting);
  }
  for (const PendingCommand& c : dropped) {
    my_zlog_warn("Command dropped: %s", reason.c_str());
    ack_send(c.route, AckResult::kDropped, code, reason);
  }
}

void command_clock_set(CommandClock clock) { clock_now = clock; }

int command_waiting() {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(waiting.size());
}

void command_hold(bool hold) {
  std::lock_guard<std::mutex> g(lock);
  held = hold;
  wake.notify_one();
}
