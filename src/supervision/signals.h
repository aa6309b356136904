// A stopped controller must not leave the unit driving: hardware PWM keeps its last duty.
#pragma once

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (call it before any other thread is
// created, so that every thread inherits the mask) and starts a thread that waits for them.
// On one of them: stop_unit_for_signal, then death by that signal's default action.
// Returns false when the waiting thread cannot be started.
bool stop_signals_start();

// Rests and halts the unit (actuation_halt), logs it and closes the log.
void stop_unit_for_signal(int sig);

// The program's own end, from any thread: rest and halt, the goodbye ("offline" with `reason`),
// the log closed, then exit with `status` at once (the update's restart, a failed trial).
[[noreturn]] void stop_unit_with_status(int status, const char* reason);
