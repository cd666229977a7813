// The exception for failed system calls.
#pragma once

#include <stdexcept>
#include <string>

namespace utility {

// A failed system call: its error number and the call (or a description).
class OSError : public std::runtime_error {
public:
    OSError(int err, char const* what);
    OSError(int err, std::string const& what);

    int error() const noexcept { return m_errno; }

    // "errno=<n>(<system text>)" and, when pfx is given, ":<pfx>".
    static std::string mkerrstr(int err, char const* pfx);

    int m_errno;
};

}  // namespace utility
