// Listening sockets and the accepting of connections, with pauses when resources run short.
#include "utility/streamfactory.hpp"

#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/sockutil.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

namespace utility {

namespace {

logger::category logFactory("factory");

using logger::Param;

int const throttle_ms = 1000;

// Running short of descriptors or memory: accepting pauses for a while.
bool resource_error(int e) {
    return e == ENOMEM || e == ENFILE || e == EMFILE || e == ENOBUFS;
}

// Errors of one pending connection: only that connection is lost.
bool connection_error(int e) {
    // Linux reports network errors already pending on a new connection as errors of accept, so
    // these say nothing about the listener itself.
    switch (e) {
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EPERM:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

std::string step_text(char const* step, sockaddr const* sa) {
    std::ostringstream os;
    os << step << ' ' << *sa;
    return os.str();
}

// A local socket file left behind by a listener that is gone refuses connections.
void remove_stale_socket(sockaddr const* sa, socklen_t len) {
    auto const* un = reinterpret_cast<sockaddr_un const*>(sa);
    // Unnamed addresses, and abstract ones that start with a zero byte, have no file to remove.
    if (sa->sa_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path) || un->sun_path[0] == '\0')
        return;
    struct stat st;
    // lstat does not follow links, so a symbolic link at the path is left alone, as is a regular
    // file.
    if (::lstat(un->sun_path, &st) == -1 || !S_ISSOCK(st.st_mode))
        return;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe == -1)
        return;
    // Only a refused connection removes the file. If a live listener answers, the file stays and
    // the caller's bind fails.
    if (::connect(probe, sa, len) == -1 && errno == ECONNREFUSED)
        ::unlink(un->sun_path);
    ::close(probe);
}

}  // namespace

// Returns a non-blocking, close-on-exec descriptor that the caller owns. Once the socket exists, a
// failing step closes it before the exception leaves.
int listeningSocket(sockaddr const* sa, socklen_t len, int backlog, before_listen_type const& before_listen) {
    remove_stale_socket(sa, len);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1)
        throw OSError(errno, step_text("creating stream socket", sa));
    auto fail = [&](char const* step) {
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd);
        throw OSError(e, step_text(step, sa));
    };
    int one = 1;
    // Lets bind succeed while connections of an earlier listener on the same port are still in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
        fail("setsockopt(SOL_SOCKET, SO_REUSEADDR)");
    if (::bind(fd, sa, len) == -1)
        fail("bind");
    // The hook runs when the address is bound but clients cannot connect yet. Whatever it throws
    // is passed on unchanged.
    if (before_listen) {
        try {
            before_listen();
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    if (::listen(fd, backlog) == -1)
        fail("listen");
    return fd;
}

// Address, backlog and hook are kept in members because on_error opens the listener again from
// them. An OSError becomes a ListenError that names who and the address; other exceptions from the
// hook pass through.
void StreamFactory::run(SockAddr const& addr, int backlog, before_listen_type before_listen, std::string const& who) {
    m_sa = addr;
    m_to_listen = std::max(backlog, min_backlog);
    m_before_listen = std::move(before_listen);
    auto const cannot_listen = [&](int e) {
        std::ostringstream os;
        os << who << (who.empty() ? "" : ": ") << "cannot listen on " << addr << ": " << std::strerror(e);
        return ListenError(e, os.str());
    };
    int fd = -1;
    try {
        fd = listeningSocket(m_sa, static_cast<socklen_t>(m_sa.size()), m_to_listen, m_before_listen);
    } catch (OSError const& e) {
        throw cannot_listen(e.m_errno);
    }
    // getsockname replaces port 0 in m_sa with the port the kernel picked, so a reopening in
    // on_error asks for that same port.
    if (m_sa.family() == AF_INET && m_sa.in.sin_port == 0) {
        socklen_t len = sizeof m_sa.in;
        if (::getsockname(fd, &m_sa.sa, &len) == -1) {
            int const e = errno;
            ::close(fd);
            throw cannot_listen(e);
        }
        logger::log(logFactory, logger::WARNING, who, who.empty() ? "" : ": ", "listening on ", m_sa,
                    " (port 0: any free port)");
    }
    attach(fd);
}

// One event may stand for several waiting connections, so the loop runs until accept4 finds none.
// Errors of one connection are skipped, shortages pause accepting, and other errors make on_error
// rebuild the listener.
void StreamFactory::on_read() {
    alignas(sockaddr_un) char peer[112];
    std::memset(peer, 0, sizeof peer);
    for (;;) {
        // accept4 overwrites len with the length of the peer address, so it is set again for each
        // call.
        socklen_t len = sizeof peer;
        int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accept_one(fd, reinterpret_cast<sockaddr*>(peer), len);
            continue;
        }
        int e = errno;
        if (e == EINTR || connection_error(e)) {
            if (e != EINTR)
                logger::log(logFactory, logger::WARNING, "accept", Param("errno"), e, Param("message"),
                            std::strerror(e));
            continue;
        }
        if (e == EAGAIN || e == EWOULDBLOCK)
            return;
        if (resource_error(e)) {
            throttle(e);
            return;
        }
        on_error(e);
        return;
    }
}

// Connections already waiting in the queue are accepted before kill ends the listener. A factory
// without a socket has nothing to do.
void StreamFactory::wind_down() {
    if (m_fd == -1)
        return;
    on_read();
    kill();
}

// During a shortage the waiting connection stays queued and keeps the listener readable, so
// without a pause the reactor would call on_read over and over.
void StreamFactory::throttle(int e) {
    auto self = shared_from_this();
    reactor::disable_r(self);
    // The timer holds a weak pointer so that it does not keep a dropped factory alive. The fileno
    // check covers a factory that still exists but has no socket.
    wptr weak = self;
    reactor::set_timer(
        [weak] {
            auto f = weak.lock();
            if (f && f->fileno() != -1)
                reactor::enable_r(f);
        },
        throttle_ms);
    logger::log(logFactory, logger::WARNING, Param("errno"), e, Param("message"), std::strerror(e),
                Param("throttling_by"), throttle_ms);
}

// A failure while taking one connection closes that socket only; the listener goes on.
void StreamFactory::accept_one(int fd, sockaddr* peer, socklen_t peer_len) {
    // Checked before create, so that a refused peer costs no protocol object.
    if (m_peer_cap.full(peer, peer_len)) {
        logger::log(logFactory, logger::WARNING, "connection refused: ", m_peer_cap.limit(),
                    " connections from one address", Param("peer"), *peer);
        ::close(fd);
        return;
    }
    Protocol::sptr p;
    try {
        // create can turn a connection down by returning null; the socket is then closed without
        // an error being logged.
        p = create(peer, peer_len);
        if (!p) {
            ::close(fd);
            return;
        }
        // The record is built only when its level would be logged, which saves the formatting on
        // each accept.
        if (logger::getlevel(logFactory) >= logger::INFO) {
            logger::LogRecord r(logFactory, logger::INFO);
            r.log("accepted", Param("socket"), fd, Param("object"), static_cast<void const*>(p.get()), Param("addr"),
                  m_sa);
            if (peer->sa_family != AF_UNIX && peer_len != sizeof(sa_family_t))
                r.log(Param("peer"), *peer);
            r.dump();
        }
        // With lingering off the kernel ignores the time value, and close returns without waiting
        // for unsent data.
        sockutil::set_linger(fd, 0, INT_MAX);
        p->attach(fd);
        m_peer_cap.add(peer, peer_len, p);
    } catch (std::exception const& e) {
        logger::log(logFactory, logger::ERROR, "accept", Param("socket"), fd, Param("what"), e.what());
        ::close(fd);
        return;
    }
    // By now p is attached to the socket, so a failure ends it through kill instead of closing fd
    // here.
    try {
        p->on_connect();
    } catch (std::exception const& e) {
        logger::log(logFactory, logger::ERROR, "on_connect", Param("socket"), fd, Param("what"), e.what());
        p->kill();
    }
}

// The old socket is closed before a new one opens because it still holds the address; for a Unix
// path this also makes remove_stale_socket find the file refusing connections. m_fd is -1
// meanwhile, so an exception from listeningSocket leaves no closed descriptor number behind. self
// keeps the factory alive if detach drops another reference.
void StreamFactory::on_error(int err) {
    int e = err ? err : errno;
    logger::log(logFactory, logger::ERROR, Param("errno"), e, Param("message"), std::strerror(e));
    auto self = shared_from_this();
    reactor::detach(self);
    ::close(m_fd);
    m_fd = -1;
    attach(listeningSocket(m_sa, static_cast<socklen_t>(m_sa.size()), m_to_listen, m_before_listen));
}

}  // namespace utility
