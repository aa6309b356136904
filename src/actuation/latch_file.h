// The emergency stop's file, base_path("estop.latch"): its presence is the latch, its one line
// ({"cause":"message","reason":"..."}) says why. Motion's own.
#pragma once

#include <string>

std::string latch_file_path();
// Written durably (on disk before it returns): 0, or -1 with errno set.
int latch_file_write(const char* cause_name, const std::string& why);
// Removed durably: 0 (also when there was none), or -1 with errno set.
int latch_file_remove();
// true when the file is there, whatever it holds; `cause_name` gets its cause, "message" when it
// names none or cannot be read (a damaged latch still stops the unit).
bool latch_file_read(std::string& cause_name);
