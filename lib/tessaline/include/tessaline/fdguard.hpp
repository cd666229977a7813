// FdGuard: owns a file descriptor and closes it when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace zq::korvalis::tessaline::util {

class FdGuard {
public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard() {
        if (_fd >= 0)
            ::close(_fd);
    }
    FdGuard(FdGuard const&) = delete;
    FdGuard& operator=(FdGuard const&) = delete;

    int get() const { return _fd; }
    void swap(FdGuard& other) noexcept { std::swap(_fd, other._fd); }
    // Closes now, reporting the result.
    int close() {
        int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

private:
    int _fd;
};

}  // namespace zq::korvalis::tessaline::util
