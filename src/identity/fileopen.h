// The device ID file (with rollback to the newest backup) and the version file.
#pragma once

extern char buffer_device[30];    // first line of the ID file, newline kept when it fits
extern char buffer_version[120];  // the version line as reported (see program_version)

// The device ID text: the ID file's first line, or the newest backup's when the file is missing
// or empty. Without either it checks once a second until the file appears. An ID file that is
// there but cannot be read (no permission, a directory, a FIFO) is an error line, once, naming
// why; it is then treated as missing.
char* device_inspect();
// buffer_version holding the version file's first line (at most 29 bytes, read afresh), or null
// when there is none. Bytes that are not printable UTF-8 are shown as \xNN; a line break that
// ends the line is kept as it is.
char* program_version();
