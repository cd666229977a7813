#pragma once

// poll(2) for the tests' own servers and clients, waiting on after a signal handler has run.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tessaline_test {

// Waits until one of fds is ready or until has passed (time_point::max(): no end) and
// returns what poll returned, 0 once the time is up. A test program has the engine's event
// loop, whose SIGCHLD handler runs on whichever thread the system picks when a child the
// test started ends, and poll is never restarted after a handler: a server thread that took
// that for an error stopped serving.
inline int poll_ready(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point until) {
    for (;;) {
        int timeout = -1;
        if (until != std::chrono::steady_clock::time_point::max()) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
        }
        int const got = ::poll(fds, n, timeout);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

}  // namespace tessaline_test
