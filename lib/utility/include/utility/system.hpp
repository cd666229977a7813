// File status and error-number printing for system calls.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <iosfwd>
#include <string>

namespace utility::utils::system {

// File status; every constructor throws utility::OSError when the call fails.
class Stat {
public:
    struct Symlink {};

    explicit Stat(char const* path);
    explicit Stat(std::string const& path);
    Stat(char const* path, Symlink const&);
    Stat(std::string const& path, Symlink const&);
    explicit Stat(int fd);

    dev_t dev() const { return _st.st_dev; }
    ino_t ino() const { return _st.st_ino; }
    mode_t mode() const { return _st.st_mode; }
    nlink_t nlink() const { return _st.st_nlink; }
    uid_t uid() const { return _st.st_uid; }
    gid_t gid() const { return _st.st_gid; }
    dev_t rdev() const { return _st.st_rdev; }
    off_t size() const { return _st.st_size; }
    blksize_t blksize() const { return _st.st_blksize; }
    blkcnt_t blocks() const { return _st.st_blocks; }
    time_t atime() const { return _st.st_atime; }
    time_t mtime() const { return _st.st_mtime; }
    time_t ctime() const { return _st.st_ctime; }

private:
    struct stat _st {};
};

// An error number for log lines: "error=<n>(<system text>)".
struct Errno {
    explicit Errno(int e) : _errno(e) {}
    int _errno;
};

std::ostream& operator<<(std::ostream& os, Errno const& e);

}  // namespace utility::utils::system
