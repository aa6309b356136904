// The last lines of WARN and above, kept in memory by the log for the diagnostics answer, so
// that a unit tells what went wrong without anyone reading its card.
#pragma once

#include <chrono>
#include <string>
#include <vector>

constexpr size_t kFaultsKept = 20;

struct Fault {
  int level = 0;  // logging::Level
  std::chrono::system_clock::time_point at;
  std::string text;  // the message, raw, at most kFaultTextBytes
};
constexpr size_t kFaultTextBytes = 512;

// One line of WARN or above (the log calls it for every such line).
void faults_note(int level, const char* text, size_t length, std::chrono::system_clock::time_point at);
// The kept lines, oldest first.
std::vector<Fault> faults_kept();
void faults_reset();
