// Socket option helpers that retry interrupted calls.
#include "utility/sockutil.hpp"

#include "utility/except.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <initializer_list>
#include <string>

namespace utility::sockutil {

namespace {

// Runs call until it is not interrupted; errors listed in ignored count as success.
template <class Call>
bool retry(int sockd, char const* what, Call call, std::initializer_list<int> ignored = {}) {
    // The loop ends in one of three ways: true when the call went through, false when its error is
    // in ignored, an exception for any other error. Callers with an output value use the false
    // case to return a default.
    for (;;) {
        if (call() != -1)
            return true;
        // errno is copied at once, since later library calls, such as those that build the
        // exception text, may overwrite it.
        int e = errno;
        if (e == EINTR)
            continue;
        for (int i : ignored)
            if (e == i)
                return false;
        throw_socket_error(sockd, e, what);
    }
}

void set_int_option(int sockd, int level, int name, int value, char const* what, std::initializer_list<int> ignored) {
    retry(
        sockd, what, [&] { return ::setsockopt(sockd, level, name, &value, sizeof value); }, ignored);
}

}  // namespace

void throw_socket_error(int sfd, int err_no, char const* msg) {
    throw OSError(err_no, "fd=" + std::to_string(sfd) + ":" + msg);
}

void set_nonblock(int sockd) {
    retry(sockd, "fcntl(O_NONBLOCK)", [&] { return ::fcntl(sockd, F_SETFL, O_NONBLOCK); });
}

void set_cloexec(int sockd) {
    retry(sockd, "fcntl(FD_CLOEXEC)", [&] { return ::fcntl(sockd, F_SETFD, FD_CLOEXEC); });
}

// Asks the kernel how many bytes are still queued for sending. A descriptor that is not a socket,
// such as a pipe, gives 0 instead of an exception.
size_t send_queue_size(int sockd) {
    int n = 0;
    if (!retry(sockd, "ioctl(SIOCOUTQ)", [&] { return ::ioctl(sockd, SIOCOUTQ, &n); }, {ENOTSOCK}))
        return 0;
    return static_cast<size_t>(static_cast<ssize_t>(n));
}

tcp_info get_tcp_info(int sockd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (!retry(sockd, "getsockopt(TCP_INFO)", [&] { return ::getsockopt(sockd, IPPROTO_TCP, TCP_INFO, &info, &len); },
               {ENOTSOCK}))
        info = {};
    // After an ignored ENOTSOCK this is an all-zero structure.
    return info;
}

void set_linger(int sockd, int enabled, int linger) {
    ::linger l{enabled, linger};
    retry(sockd, "SO_LINGER", [&] { return ::setsockopt(sockd, SOL_SOCKET, SO_LINGER, &l, sizeof l); }, {ENOTSOCK});
}

// The three ignored errors let callers use this on pipes and Unix-domain sockets too, which have
// no TCP options.
void set_nodelay(int sockd, int enabled) {
    set_int_option(sockd, IPPROTO_TCP, TCP_NODELAY, enabled, "TCP_NODELAY", {ENOTSOCK, EOPNOTSUPP, EAFNOSUPPORT});
}

void set_cork(int sockd, int enabled) {
    set_int_option(sockd, IPPROTO_TCP, TCP_CORK, enabled, "TCP_CORK", {ENOTSOCK, EOPNOTSUPP, EAFNOSUPPORT});
}

}  // namespace utility::sockutil
