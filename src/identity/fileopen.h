// The device ID file (with rollback to the newest backup) and the version file.
#pragma once

extern char buffer_device[30];   // first line of the ID file, newline kept when it fits
extern char buffer_version[30];  // first line of the version file, newline kept when it fits

// The device ID text: the ID file's first line, or the newest backup's when the file is missing
// or empty. Without either it checks once a second until the file appears.
char* device_inspect();
// buffer_version holding the version line (read afresh), or null when there is none.
char* program_version();
