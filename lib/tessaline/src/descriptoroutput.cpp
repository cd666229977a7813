// Writes bytes whole to a descriptor, giving up on a destination that takes none for its stall time.
#include "tessaline/descriptoroutput.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zq::korvalis::tessaline {

namespace {

// How long one wait for a destination lasts before the watch is asked again.
constexpr int poll_slice_ms = 50;

bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_nonblocking(int fd) {
    int const flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK);
}

}  // namespace

DescriptorOutput::DescriptorOutput(int fd, WriteWatch& watch)
    : _fd(fd), _watch(watch), _regular(is_regular(fd)), _nonblocking(is_nonblocking(fd)) {}

// A blocking destination is written only once poll says it takes bytes, and then at most
// PIPE_BUF of them: a pipe with room takes that much without blocking.
DescriptorOutput::Outcome DescriptorOutput::write(char const* data, size_t size) {
    Outcome out;
    bool const wait_first = !_regular && !_nonblocking;
    _watch.begin();
    while (out.written < size) {
        if (wait_first || out.error == EAGAIN) {
            pollfd ready{_fd, POLLOUT, 0};
            int const n = ::poll(&ready, 1, poll_slice_ms);
            if (n <= 0) {
                if (_watch.stalled()) {
                    out.stalled = true;
                    out.error = 0;
                    break;
                }
                continue;
            }
        }
        size_t const left = size - out.written;
        ssize_t const n = ::write(_fd, data + out.written, wait_first ? std::min<size_t>(left, PIPE_BUF) : left);
        if (n > 0) {
            out.written += static_cast<size_t>(n);
            out.error = 0;
            _watch.progress();
        } else if (n < 0 && errno == EAGAIN) {
            out.error = EAGAIN;
        } else if (n < 0 && errno != EINTR) {
            out.error = errno;
            break;
        }
    }
    if (out.written == size)
        out.error = 0;
    _watch.end();
    return out;
}

}  // namespace zq::korvalis::tessaline
