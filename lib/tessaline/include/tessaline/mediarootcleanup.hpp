// MediaRootCleanup: clears what an earlier run left below a media root at a job's start.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

// Removes, below a media root, the segments and playlists last modified before a limit
// (seconds since the epoch), and the directories also last modified before it once that
// leaves them empty. Whatever else lies there (the fragments maps, the "current.ts"
// link) is kept for good; symbolic links are judged by their own time and never
// followed; the root itself stays. The job's own writers work beside the walk: a new
// directory may be where a writer is about to put its next segment, and a name gone
// meanwhile is passed over.
class MediaRootCleanup {
public:
    MediaRootCleanup(time_t limit, utility::logger::category& log);

    void run(std::filesystem::path const& root) const;

private:
    std::optional<time_t> modified(std::filesystem::path const& path) const;
    void remove_if_stale(std::filesystem::path const& file) const;
    void warn_unless_gone(std::error_code const& ec, std::filesystem::path const& path) const;

    time_t _limit;
    utility::logger::category& _log;
};

}  // namespace zq::korvalis::tessaline
