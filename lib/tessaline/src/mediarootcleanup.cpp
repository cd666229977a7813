// MediaRootCleanup: clears what an earlier run left below a media root at a job's start.
#include "tessaline/mediarootcleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tessaline/segmentname.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace lg = utility::logger;

MediaRootCleanup::MediaRootCleanup(time_t limit, lg::category& log) : _limit(limit), _log(log) {}

void MediaRootCleanup::run(std::filesystem::path const& root) const {
    lg::log(_log, lg::DEBUG, "cleanup_mediaroot(", root.string(), ", ", _limit, ")");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::filesystem::path const& path = it->path();
        // A linked directory is not entered: a link loop would never end the walk.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // Aged as a file is, and before the walk, whose removals make it new.
            auto const t = modified(path);
            run(path);
            // Only an empty directory is removed, so one a writer has just written in stays.
            std::error_code removal;
            if (t && *t < _limit && std::filesystem::remove(path, removal))
                lg::log(_log, lg::NOTICE, "remove directory \"", path.string(), "\"");
            if (removal != std::errc::directory_not_empty)
                warn_unless_gone(removal, path);
            ec.clear();
            continue;
        }
        remove_if_stale(path);
        // Gives the writers' own file-system calls room on a large root.
        timespec rest{0, 10000};
        while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
    }
    warn_unless_gone(ec, root);
}

std::optional<time_t> MediaRootCleanup::modified(std::filesystem::path const& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return st.st_mtime;
    warn_unless_gone(std::error_code(errno, std::generic_category()), path);
    return std::nullopt;
}

void MediaRootCleanup::remove_if_stale(std::filesystem::path const& file) const {
    if (!util::segment_or_playlist(file.filename().string()))
        return;
    auto const t = modified(file);
    if (!t || *t >= _limit)
        return;
    lg::log(_log, lg::NOTICE, "unlink(", file.string(), ") ", *t, " < ", _limit);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        lg::log(_log, lg::WARNING, "unlink(", file.string(), ") ", utility::utils::system::Errno(errno));
}

void MediaRootCleanup::warn_unless_gone(std::error_code const& ec, std::filesystem::path const& path) const {
    if (ec && ec != std::errc::no_such_file_or_directory)
        lg::log(_log, lg::WARNING, path.string(), ": ", ec.message());
}

}  // namespace zq::korvalis::tessaline
