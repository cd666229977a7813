// The starting of outgoing non-blocking connections and the wait for them to complete.
#include "utility/connect.hpp"

#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/sockutil.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace utility {

namespace {

// Opens a non-blocking stream socket, starts the connection and attaches the descriptor to the
// protocol object. If the connection completes at once, on_connect runs before the call returns;
// otherwise a ConnectingTask goes into the protocol's write queue and calls on_connect from a
// later write event. Errors up to the attach are thrown to the caller, later ones from on_write.
logger::category lConnect("connect");

// Waits, as the head of the connection's output, for the connection to complete.
class ConnectingTask : public WriteCallback {
public:
    // The pointer is weak so that an item queued on a connection does not keep that connection
    // alive.
    explicit ConnectingTask(Protocol::wptr proto) : m_proto(std::move(proto)) {}

    bool on_write(int fd) override {
        auto p = m_proto.lock();
        if (!p)
            return true;
        int err = 0;
        socklen_t len = sizeof err;
        // Reading SO_ERROR also clears it, so the result is taken once and kept in err. A refused
        // connection on Linux gives 111 here and throws "errno=111(Connection
        // refused):getsockopt".
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1)
            throw OSError(errno, "getsockopt");
        if (err == EINPROGRESS)
            return false;
        if (err)
            throw OSError(err, "getsockopt");
        logger::log(lConnect, logger::NOTICE, "connected");
        p->on_connect();
        return true;
    }

private:
    Protocol::wptr m_proto;
};

void start(Protocol::sptr const& proto, SockAddr const& to, SockAddr const* from) {
    int fd;
    while ((fd = ::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) == -1)
        if (errno != EINTR)
            throw OSError(errno, "creating stream socket");
    bool ready = false;
    try {
        sockutil::set_linger(fd, 0, INT_MAX);
        if (from)
            while (::bind(fd, *from, static_cast<socklen_t>(from->size())) == -1)
                if (errno != EINTR)
                    throw OSError(errno, "bind");
        int rc;
        while ((rc = ::connect(fd, to, static_cast<socklen_t>(to.size()))) == -1 && errno == EINTR)
            ;
        // EALREADY counts as progress because a connect repeated after EINTR can find the first
        // attempt still under way.
        if (rc == -1 && errno != EINPROGRESS && errno != EALREADY)
            throw OSError(errno, "connect");
        ready = rc == 0;
        proto->attach(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // This stands outside the try block, so an exception from on_connect does not close a
    // descriptor that is already attached.
    if (ready) {
        logger::log(lConnect, logger::NOTICE, "connected");
        proto->on_connect();
    } else {
        proto->send(new ConnectingTask(proto));
    }
}

}  // namespace

void connect(Protocol::sptr const& proto, SockAddr const& to) {
    start(proto, to, nullptr);
}

void connectfrom(Protocol::sptr const& proto, SockAddr const& to, SockAddr const& from) {
    start(proto, to, &from);
}

}  // namespace utility
