// Running other programs from a process whose worker threads block the stop signals.
#pragma once

#include <string>

// Runs a command line through /bin/sh and waits for it; the shell's wait status, or -1 when it
// could not be started. Only for command lines of our own and the settings, never outside text.
int run_shell(const std::string& command);

// In a child after fork: the default signal dispositions and an empty signal mask, so that the
// program started next can be stopped as usual.
void child_reset_signals();
