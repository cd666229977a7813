// Appends one line to a "fragments.map" so that a reader never sees a half-written line.
#include "tessaline/fragmentsmap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "tessaline/fautils.hpp"
#include "utility/except.hpp"

namespace zq::korvalis::tessaline::util {

namespace {

std::mutex map_mx;

void rename_or_throw(std::string const& from, std::string const& to, bool missing_ok) {
    if (std::rename(from.c_str(), to.c_str()) != 0 && !(missing_ok && errno == ENOENT))
        throw utility::OSError(errno, "renaming " + from + " to " + to);
}

void append_line(std::string const& path, std::string const& line) {
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void append_fragments_map(std::filesystem::path const& dir, std::string const& aside_name, std::string const& line,
                          uid_t uid, gid_t gid) {
    std::string const map = (dir / "fragments.map").string();
    std::string const aside = (dir / aside_name).string();
    std::lock_guard lock(map_mx);
    rename_or_throw(map, aside, true);
    append_line(aside, line);
    try_chown(aside, uid, gid);
    rename_or_throw(aside, map, false);
}

}  // namespace zq::korvalis::tessaline::util
