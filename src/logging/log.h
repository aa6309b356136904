// The log: the logger's configuration file (written once when missing), the log file it names,
// and one printf-style call per level. The calls are safe from every thread and do nothing
// before logprject_Init succeeds and after my_log_close.
//
// When lines reach the disk: a line of WARN or above is written (with every line before it)
// before its call returns. Lines below WARN wait in memory and are written by the log's own
// thread within 100 ms, at once when 64 KiB wait, and by my_log_flush and my_log_close; a call
// below WARN never waits for the disk. A crash or a SIGKILL thus loses at most the last 100 ms
// of lines below WARN. Should the disk stall until 4 MiB wait, further lines below WARN are
// dropped and their number logged once writing resumes.
#pragma once

#include <cstdint>
#include <string>

// 0: the configuration file exists afterwards; 1: it was missing and cannot be created (nothing
// is left behind then: a later start tries again).
int logconf_create();
// Creates the directories leading to a file path (shorter than 256 characters). 0, or -1.
int create_log_dir_if_not_exist(const char* path);
// 0 ready; -1 log directory; -2 configuration refused; -3 category.
int logprject_Init();
// Writes every waiting line now (for a stop that is about to end the process).
void my_log_flush();
// Writes every waiting line and closes the log.
void my_log_close();

void my_zlog_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The configuration text for the current base directory.
std::string zlog_config_text();
std::string zlog_config_path();
std::string log_file_path();
// The logger configuration language is read as far as our configuration file uses it: sections
// [global], [formats] and [rules]; rules "category.level output[, ND][; format]" with a quoted
// file path or >stdout / >stderr; formats built of %d(...), %ms, %us, %V, %v, %m, %n, %c, %F,
// %L, %U, %p, %t and %% with optional width (at most 1024). Anything else is refused, as a
// strict init does.
//
// Each log file with its kept files stays within log_max_mb: at the first line of a day the
// previous day's file is kept as <file>.<YYYY-MM-DD> (the newest ND days of them stay); the live
// file is cut into <file>.<YYYY-MM-DD>.<N> pieces whenever it reaches an eighth of the limit; and
// before a line would take them over the limit, the oldest kept files are removed (a WARN line
// says so the first time). Only a single line longer than the room left can go over it.

// For tests: a size limit in bytes instead of log_max_mb for the next logprject_Init; 0 returns
// to the setting.
void log_size_limit_for_tests(uint64_t bytes);
