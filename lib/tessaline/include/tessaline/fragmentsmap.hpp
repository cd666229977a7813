// Appends one line to a "fragments.map" so that a reader never sees a half-written line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zq::korvalis::tessaline::util {

// Appends one line to dir/"fragments.map". While the line is written the map stands
// aside as dir/aside_name and is renamed back afterwards, so a reader never sees a
// half-written line under the map's name; the aside copy is given to uid and gid.
// Appends of the whole process are serialised, so two writers sharing a directory
// never extend one map, or one aside name, at the same time. With no map, the newest
// file named as an aside (digits and ".map") is what a process killed between the
// renames left: it is taken back first. A failed rename throws utility::OSError, and
// the map is back under its name whatever failed. A line written in part is taken back;
// one refused by a full, read-only or failing disk (DocrootFaults::transient) throws
// utility::OSError, other failures of the line's own write are not checked.
// A folder removed or moved away meanwhile took the map and the line with it: that is
// logged as a WARNING, not thrown.
void append_fragments_map(std::filesystem::path const& dir, std::string const& aside_name, std::string const& line,
                          uid_t uid, gid_t gid);

}  // namespace zq::korvalis::tessaline::util
