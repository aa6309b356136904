// The versions side by side under the base directory, and the links that choose between them:
//   versions/<version>/rcunit   each version's program, only ever renamed into place whole
//   current -> versions/<v>     the version the service starts
//   good -> versions/<v>        the last version that proved itself
// A link is switched by making "<name>.new" beside it and renaming that over it (one rename),
// then syncing the base directory.
#pragma once

#include <string>

// base_path("versions/<version>").
std::string layout_version_dir(const std::string& version);
// The version `current` points to (its directory's name), or "" without the link.
std::string layout_linked_version(const std::string& name);
// The version that runs: the one `current` points to, else the program's own RCUNIT_VERSION.
std::string layout_running_version();

// Places `program` (a regular file; a link is refused) as versions/<version>/rcunit: copied
// into versions/<version>.part/ with mode 0755, synced, and renamed to versions/<version>/; a
// version directory already there is exchanged for the new one in the same step, then removed.
// false with the reason; nothing half-written is left under the version's name. Crash tests:
// stops at "update.installed" before the rename.
bool layout_install(const std::string& program, const std::string& version, std::string& why);

// Points the link `name` ("current", "good") to versions/<version>; false with the reason.
bool layout_link(const std::string& name, const std::string& version, std::string& why);

// The first update on a unit without `current`: the running program (/proc/self/exe) becomes
// versions/<running>/rcunit, and `good`, then `current`, point to it. true at once when
// `current` is there.
bool layout_first_time(const std::string& running, std::string& why);

// Removes what a run that ended half-way left: *.part in versions/, the download directory's
// files and the unpack directories. Never a version, a link or the state.
void layout_remove_leftovers();
