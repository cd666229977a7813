// DocrootFaults: a full, read-only or failing disk below a docroot costs the writes it refuses, not the job.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

// Tells of the writes below a docroot that a transient fault of the disk refused: at
// most one WARNING a second while they fail, with the count since the line before, and
// one WARNING with the number lost in all once a write goes through again. The writer
// drops what it could not write and tries again with the next one. Used on the writer's
// own thread, whose lines name its module.
class DocrootFaults {
public:
    // The faults that may end by themselves: a full disk or quota (ENOSPC, EDQUOT), a
    // file system remounted read-only (EROFS), a failing device (EIO).
    static bool transient(int err);

    // one and many name what is lost: "segment" and "segments", say.
    DocrootFaults(utility::logger::category const& c, std::string one, std::string many);

    // The write of path refused with err.
    void lost(std::string const& path, int err);
    // A write that went through.
    void written();

private:
    utility::logger::category const& _category;
    std::string _one;
    std::string _many;
    // Lost since the last write that went through, and of those, not yet told.
    uint64_t _lost = 0;
    uint64_t _untold = 0;
    std::optional<std::chrono::steady_clock::time_point> _told;
};

}  // namespace zq::korvalis::tessaline
