// The log: the logger's configuration file (written once when missing), the log file it names,
// and one printf-style call per level. The calls are safe from every thread and do nothing
// before logprject_Init succeeds and after my_log_close.
#pragma once

#include <string>

// 0: the configuration file exists afterwards; 1: it was missing and cannot be created.
int logconf_create();
// Creates the directories leading to a file path (shorter than 256 characters). 0, or -1.
int create_log_dir_if_not_exist(const char* path);
// 0 ready; -1 log directory; -2 configuration refused; -3 category.
int logprject_Init();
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
