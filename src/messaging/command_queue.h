// Drive and pin commands between their arrival and their application. The MQTT thread applies
// a command at once when nothing else is being applied (the quick path: no hand-over); a
// command that arrives while one is being applied waits for the command thread, and when
// several wait only the newest counts: a drive command supersedes an older waiting drive
// command, a pin command an older waiting pin command for the same pin; nothing else merges.
// So a flood can never put the unit behind its sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "actuation/motion.h"
#include "messaging/ack.h"

struct PendingCommand {
  // What motion is asked: the record, the arm generation at its arrival (a re-arm in between
  // refuses it) and the driver.
  MotionCommand motion;
  // The message's expiry (MQTT 5); a command still waiting then is dropped.
  std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
  // Its ts plus its time to live and the tolerance, on the unit's clock: a command still waiting
  // then is stale (INT64_MAX: unstamped).
  int64_t fresh_until = INT64_MAX;
  // Where its reply goes once it is applied, superseded or dropped.
  AckRoute route;
};

// Applies a command at once on the calling thread when nothing waits and nothing is being
// applied; otherwise queues it for the command thread (superseding an older one for the same
// target) and wakes that thread. Without a running command thread it is always applied at once.
void command_put(const PendingCommand& command);

// Applies one command through motion and logs it as the command messages do ("进入pwm控制",
// "进入引脚控制"); a command whose expiry or time to live has passed is dropped with a warn line
// instead.
void command_apply(const PendingCommand& command);

// Drops every waiting command with a warn line giving the reason (their replies say so).
void command_drop_waiting(const std::string& reason, int code = kAckStale);

// Starts the command thread. false when it cannot be created (logged).
bool command_thread_start();
// Stops and joins the command thread; commands still waiting are dropped (tests).
void command_thread_stop();

// The clock a waiting command's expiry is judged on: steady_clock::now unless a test sets
// another; null sets it back.
using CommandClock = std::chrono::steady_clock::time_point (*)();
void command_clock_set(CommandClock clock);

// How many commands wait (tests).
int command_waiting();
// Holds the command thread before its next command until released, so that commands can be
// made to wait (tests).
void command_hold(bool held);
