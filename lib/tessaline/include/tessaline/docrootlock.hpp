// DocrootLock: one job at a time writes below a docroot, held by a lock on a file in it that names the job's process.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace zq::korvalis::tessaline {

// Two jobs writing below one docroot mix their segments, playlists and fragments maps;
// the second one is refused instead. A job takes each root it writes below through an
// flock on the file lock_file in it, into which it writes its pid; the modules of one
// job share the roots it holds, and the lock goes with the process, also when it is
// killed. A root moved away stays held until the job ends: it still holds what the job
// wrote there.
class DocrootLock {
public:
    static constexpr char lock_file[] = ".tessaline.lock";

    // Takes root for this process, making it (given to uid and gid) when missing; an empty
    // root (the working directory) is not taken. Throws
    // std::runtime_error naming the pid of the job that holds it, utility::OSError when
    // the lock file cannot be made or locked.
    static void take(std::filesystem::path const& root, uid_t uid, gid_t gid);
};

}  // namespace zq::korvalis::tessaline
