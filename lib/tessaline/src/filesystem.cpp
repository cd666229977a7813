// File-system helpers: paths created without following links, owners given, files replaced whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "tessaline/fautils.hpp"
#include "tessaline/fdguard.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::util {

namespace {

utility::logger::category log_filesystem("fautils");

bool transient(int err) {
    return err == EAGAIN || err == EINTR;
}

std::string chown_text(std::string const& path, uid_t uid, gid_t gid) {
    std::ostringstream os;
    os << "chown(\"" << path << "\", " << std::oct << uid << ", " << gid << ") failed";
    return os.str();
}

int open_nofollow(int dirfd, char const* name, int flags) {
    int fd;
    do
        fd = openat(dirfd, name, flags | O_PATH | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && transient(errno));
    return fd;
}

}  // namespace

void try_chown(std::string const& path, uid_t uid, gid_t gid) {
    FdGuard fd(open_nofollow(AT_FDCWD, path.c_str(), 0));
    if (fd.get() < 0)
        throw utility::OSError(errno, chown_text(path, uid, gid));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        throw utility::OSError(errno, chown_text(path, uid, gid));
    if (S_ISLNK(st.st_mode))
        throw utility::OSError(ELOOP, chown_text(path, uid, gid));
    try_chown(fd.get(), path, uid, gid);
}

// fd may be an O_PATH handle: no read access is needed.
void try_chown(int fd, std::string const& path, uid_t uid, gid_t gid) {
    while (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0)
        if (!transient(errno))
            throw utility::OSError(errno, chown_text(path, uid, gid));
    utility::logger::log(log_filesystem, utility::logger::DEBUG, "chown ", path, " uid=", uid, " gid=", gid);
}

namespace {

// Walks the path once from its start, creating what is missing; false when a component
// vanished under the walk (removed between two of its steps).
bool walk_path(std::filesystem::path const& path, uid_t uid, gid_t gid, std::string const& text) {
    FdGuard dir(open_nofollow(AT_FDCWD, path.is_absolute() ? "/" : ".", O_DIRECTORY));
    if (dir.get() < 0)
        throw utility::OSError(errno, text);
    auto relative = path.relative_path();
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        std::string const name = it->string();
        if (name.empty())
            continue;
        bool last = std::next(it) == relative.end();
        bool created = mkdirat(dir.get(), name.c_str(), 0775) == 0;
        // ENOENT here: the directory the walk stands in has been removed.
        if (!created && errno == ENOENT)
            return false;
        if (!created && errno != EEXIST)
            throw utility::OSError(errno, text);
        if (last && !created)
            return true;
        FdGuard next(open_nofollow(dir.get(), name.c_str(), O_DIRECTORY));
        if (next.get() < 0 && errno == ENOENT)
            return false;
        if (next.get() < 0)
            throw utility::OSError(errno, text);
        if (created)
            try_chown(next.get(), path.string(), uid, gid);
        dir.swap(next);
    }
    return true;
}

}  // namespace

// Walks the path one component at a time through handles opened without following
// symbolic links, creating what is missing; only what it creates is given away. A
// clean-up of empty directories may remove a component while the walk passes it: the
// walk then starts again, a few times, since each new start needs another removal.
void create_path(std::filesystem::path const& path, uid_t uid, gid_t gid) {
    std::string const text = "creating " + path.string();
    if (path.empty())
        throw utility::OSError(ENOENT, text);
    constexpr int walks = 5;
    for (int walk = 0; walk < walks; ++walk)
        if (walk_path(path, uid, gid, text))
            return;
    throw utility::OSError(ENOENT, text);
}

void check_writable_folder(std::filesystem::path const& path, uid_t uid, gid_t gid, size_t room) {
    if (path.native().size() + room >= PATH_MAX)
        throw utility::OSError(ENAMETOOLONG, "no room below " + path.string() + " for the names written there");
    create_path(path, uid, gid);
    std::string probe = (path / ".tessaline-probe-XXXXXX").string();
    int const raw = ::mkostemp(probe.data(), O_CLOEXEC);
    if (raw < 0)
        throw utility::OSError(errno, "creating a file in " + path.string());
    FdGuard fd(raw);
    // A block's worth: a full disk may still take a few bytes into a block it has.
    std::array<char, 4096> const block{};
    int err = write_all(fd.get(), block.data(), block.size());
    if (fd.close() != 0 && err == 0)
        err = errno;
    ::unlink(probe.c_str());
    if (err != 0)
        throw utility::OSError(err, "writing a file in " + path.string());
}

void replace_file(std::string const& path, std::string_view content) {
    std::string const tmp = path + ".tmp";
    auto create = [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
    int raw = create();
    // A temporary left by an earlier failure is replaced, never written through.
    if (raw < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
        raw = create();
    if (raw < 0)
        throw utility::OSError(errno, "creating " + tmp);
    FdGuard fd(raw);
    auto fail = [&](int err, char const* what) {
        ::unlink(tmp.c_str());
        throw utility::OSError(err, what + tmp);
    };
    if (int const err = write_all(fd.get(), content.data(), content.size()); err != 0)
        fail(err, "writing ");
    if (::fsync(fd.get()) != 0)
        fail(errno, "syncing ");
    if (fd.close() != 0)
        fail(errno, "closing ");
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail(errno, ("renaming to " + path + ": ").c_str());
}

int write_all(int fd, void const* data, size_t size) {
    auto const* p = static_cast<char const*>(data);
    while (size > 0) {
        ssize_t const n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

std::optional<uint64_t> present_file_size(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return static_cast<uint64_t>(st.st_size);
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    throw utility::OSError(errno, "stat(" + path.string() + ")");
}

}  // namespace zq::korvalis::tessaline::util
