// The text of a failed system call's exception.
#include "utility/except.hpp"

#include <cstring>

namespace utility {

// Formats an errno value and an optional prefix as the exception's message: 2 with "open" gives
// "errno=2(No such file or directory):open" on Linux.
std::string OSError::mkerrstr(int err, char const* pfx) {
    char buf[2048];
    // The GNU strerror_r returns the text and may leave buf unused.
    std::string s = "errno=" + std::to_string(err) + "(" + strerror_r(err, buf, sizeof buf) + ")";
    if (pfx) {
        s += ':';
        s += pfx;
    }
    return s;
}

OSError::OSError(int err, char const* what) : std::runtime_error(mkerrstr(err, what)), m_errno(err) {}

OSError::OSError(int err, std::string const& what) : OSError(err, what.c_str()) {}

}  // namespace utility
