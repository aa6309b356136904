// A package's files, unpacked with dpkg-deb -x (run without a shell) into a directory of the
// update's own; only its program, usr/bin/rcunit, is taken from there.
#pragma once

#include <string>

// base_path("update/unpack.<pid>").
std::string unpack_dir();
// Unpacks `deb` into `dir` (made afresh) and gives the path of its program; false with the
// reason (dpkg-deb's own words, the disk full, no usr/bin/rcunit). Crash tests: stops at
// "update.unpacked" once dpkg-deb is done.
bool unpack_program(const std::string& deb, const std::string& dir, std::string& program, std::string& why);
