// File status calls and error-number printing.
#include "utility/system.hpp"

#include "utility/except.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace utility::utils::system {

// Follows symbolic links, so the status is that of the target; a dangling link throws.
Stat::Stat(char const* path) {
    if (::stat(path, &_st) == -1)
        throw OSError(errno, std::string("stat(") + path + ")");
}

Stat::Stat(std::string const& path) : Stat(path.c_str()) {}

// The Symlink argument only selects this overload, which reports on the link itself.
Stat::Stat(char const* path, Symlink const&) {
    if (::lstat(path, &_st) == -1)
        throw OSError(errno, std::string("lstat(") + path + ")");
}

Stat::Stat(std::string const& path, Symlink const& s) : Stat(path.c_str(), s) {}

Stat::Stat(int fd) {
    if (::fstat(fd, &_st) == -1)
        throw OSError(errno, "fstat(" + std::to_string(fd) + ")");
}

std::ostream& operator<<(std::ostream& os, Errno const& e) {
    char buf[256];
    // This needs the GNU strerror_r, which returns the text to print. That may be a static string,
    // with buf left unused.
    return os << "error=" << e._errno << "(" << strerror_r(e._errno, buf, sizeof buf) << ")";
}

}  // namespace utility::utils::system
