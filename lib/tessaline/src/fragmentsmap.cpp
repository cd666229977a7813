// Appends one line to a "fragments.map" so that a reader never sees a half-written line.
#include "tessaline/fragmentsmap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "tessaline/docrootfaults.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/fdguard.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::util {

namespace {

namespace lg = utility::logger;

lg::category log_fragmentsmap("fragmentsmap");

std::mutex map_mx;

// False when from is missing and missing_ok, asked once the rename has failed, says so.
bool rename_or_throw(std::string const& from, std::string const& to, std::function<bool()> const& missing_ok = {}) {
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    int const err = errno;
    if (err == ENOENT && missing_ok && missing_ok())
        return false;
    throw utility::OSError(err, "renaming " + from + " to " + to);
}

bool folder_gone(std::filesystem::path const& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// 0, or the error number of a line that could not be added; a line written in part is
// taken back, so the map never ends in half a line.
int append_line(std::string const& path, std::string const& line) {
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    FdGuard guard(fd);
    struct stat st {};
    bool const sized = ::fstat(fd, &st) == 0;
    int const err = write_all(fd, line.data(), line.size());
    if (err != 0 && sized)
        static_cast<void>(::ftruncate(fd, st.st_size));
    return err;
}

bool aside_name_form(std::string const& name) {
    if (name.size() <= 4 || !name.ends_with(".map"))
        return false;
    return std::all_of(name.begin(), name.end() - 4, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The newest map left under an aside name, if any.
std::optional<std::filesystem::path> stranded_map(std::filesystem::path const& dir) {
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newest_time;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry;
        if (!aside_name_form(it->path().filename().string()) || !it->is_regular_file(entry) || it->is_symlink(entry))
            continue;
        auto const t = it->last_write_time(entry);
        if (!entry && (!newest || t > newest_time)) {
            newest = it->path();
            newest_time = t;
        }
    }
    return newest;
}

}  // namespace

void append_fragments_map(std::filesystem::path const& dir, std::string const& aside_name, std::string const& line,
                          uid_t uid, gid_t gid) {
    std::string const map = (dir / "fragments.map").string();
    std::string const aside = (dir / aside_name).string();
    std::lock_guard lock(map_mx);
    if (!rename_or_throw(map, aside, [] { return true; })) {
        // A process killed between the two renames left the map under its aside name:
        // taken back, it keeps every line it had.
        if (auto const stranded = stranded_map(dir)) {
            lg::log(log_fragmentsmap, lg::WARNING, map, " was left as ", stranded->string(), ": taken back");
            rename_or_throw(stranded->string(), aside);
        }
    }
    // Whatever fails, the map goes back under its name.
    std::exception_ptr failed;
    int unwritten = 0;
    try {
        unwritten = append_line(aside, line);
        try_chown(aside, uid, gid);
    } catch (...) {
        failed = std::current_exception();
    }
    if (!rename_or_throw(aside, map, [&] { return folder_gone(dir); })) {
        // A docroot removed under the job: whoever writes here next makes the folder again.
        lg::log(log_fragmentsmap, lg::WARNING, dir.string(),
                " went away while a line was added to its fragments.map: the map and the line went with it");
        return;
    }
    if (failed)
        std::rethrow_exception(failed);
    // A full, read-only or failing disk is told to the writer, which counts what it
    // loses; other failures of the line are not checked.
    if (DocrootFaults::transient(unwritten))
        throw utility::OSError(unwritten, "writing to " + aside);
}

}  // namespace zq::korvalis::tessaline::util
