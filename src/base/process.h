// Running other programs from a process whose worker threads block the stop signals.
#pragma once

#include <string>
#include <vector>

// Runs a command line through /bin/sh and waits for it; the shell's wait status, or -1 when it
// could not be started. Only for command lines of our own and the settings, never outside text.
int run_shell(const std::string& command);

// In a child after fork: the default signal dispositions and an empty signal mask, so that the
// program started next can be stopped as usual.
void child_reset_signals();

// Runs a program with these arguments (argv[0] looked up in PATH), without a shell, and waits
// for it; its wait status, or -1 when it could not be started. What it writes to its standard
// output and error goes to `output` (at most 4 KiB of it), when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);
