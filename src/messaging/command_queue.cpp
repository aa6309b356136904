#include "messaging/command_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "actuation/actuation.h"
#include "logging/log.h"

namespace {

std::mutex lock;
std::condition_variable wake;
std::deque<PendingCommand> waiting;
bool running = false;
bool stopping = false;
bool held = false;
pthread_t thread;

bool same_target(const PendingCommand& a, const PendingCommand& b) {
  if (a.kind != b.kind) return false;
  return a.kind == PendingCommand::Kind::kDrive || a.record[1] == b.record[1];
}

const char* kind_name(const PendingCommand& c) { return c.kind == PendingCommand::Kind::kDrive ? "drive" : "pin"; }

void* command_thread(void*) {
  std::unique_lock<std::mutex> g(lock);
  for (;;) {
    wake.wait(g, [] { return stopping || (!held && !waiting.empty()); });
    if (stopping) return nullptr;
    PendingCommand next = waiting.front();
    waiting.pop_front();
    g.unlock();
    command_apply(next);
    g.lock();
  }
}

}  // namespace

void command_apply(const PendingCommand& command) {
  if (std::chrono::steady_clock::now() >= command.expires) {
    my_zlog_warn("Command dropped: its %s command expired while it waited", kind_name(command));
    return;
  }
  if (command.kind == PendingCommand::Kind::kDrive) {
    actuation_drive(command.record);
    my_zlog_debug("进入pwm控制");
  } else {
    actuation_pin(command.record[1], command.record[2]);
    my_zlog_debug("进入引脚控制");
  }
}

void command_put(const PendingCommand& command) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (running) {
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (!same_target(*it, command)) continue;
        my_zlog_debug("Command superseded: a newer %s command arrived while it waited", kind_name(*it));
        waiting.erase(it);
        break;
      }
      waiting.push_back(command);
      wake.notify_one();
      return;
    }
  }
  command_apply(command);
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
  waiting.clear();
}

int command_waiting() {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(waiting.size());
}

void command_hold(bool hold) {
  std::lock_guard<std::mutex> g(lock);
  held = hold;
  wake.notify_one();
}
