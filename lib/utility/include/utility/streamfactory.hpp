// Listening sockets that make a connection object for every accepted socket.
#pragma once

#include "utility/except.hpp"
#include "utility/peercap.hpp"
#include "utility/protocol.hpp"
#include "utility/sockaddr.hpp"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>

#include <string>

namespace utility {

// Runs between bind and listen, while no peer can connect yet (to set a local socket's
// mode and owner, say); an exception closes the socket and propagates.
using before_listen_type = boost::function<void()>;

// A listener that cannot listen: the error number of the step that failed, and a text that
// names the listener, its address and the reason ("HlsServer hls: cannot listen on
// 192.0.2.1:8080: Cannot assign requested address"). The event loop ends the
// process when a task of its own meets one: a server without its socket would leave the
// job running while no player can reach it.
class ListenError : public OSError {
public:
    ListenError(int err, std::string text) : OSError(err, text), _text(std::move(text)) {}
    char const* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

// A non-blocking, close-on-exec listening stream socket. A local socket file that no
// one listens on any more is removed first. Errors throw utility::OSError naming the
// step and the address.
int listeningSocket(sockaddr const* sa, socklen_t len, int backlog, before_listen_type const& before_listen = {});

// A listening socket that makes one connection object per accepted socket.
class StreamFactory : public Protocol {
public:
    // The smallest backlog a listener gets, nginx's own. A crowd of clients that connect
    // at once (players coming back after a network hiccup) would otherwise find the
    // queue full, and each connection beyond it would wait for the client's handshake to
    // be retried, a second and more. The kernel caps it at net.core.somaxconn.
    static constexpr int min_backlog = 511;

    // Listens on addr with at least min_backlog; from then on the reactor owns the
    // factory. before_listen runs again whenever the socket is replaced. Port 0 of an
    // IPv4 address takes any free port: a WARNING names the port taken ("WHO: listening
    // on 127.0.0.1:40123 (port 0: any free port)"), address() holds it from then on, and
    // a socket replaced later takes the same one. A failure throws ListenError, led by who.
    void run(SockAddr const& addr, int backlog, before_listen_type before_listen = {}, std::string const& who = {});
    // The address listened on.
    SockAddr const& address() const { return m_sa; }

    void on_read() override;
    // Replaces the listening socket with a fresh one on the same address.
    void on_error(int err) override;
    // Takes the connections already waiting to be accepted, which then finish as the
    // others do, and closes the listening socket: no peer is refused with a reset.
    void wind_down() override;

    // The connection object for a socket just accepted from peer, or empty to refuse it.
    virtual Protocol::sptr create(sockaddr* peer, size_t peer_len) = 0;

    // Connections one peer address may hold at once; further ones are closed as they
    // come. 0, the default, sets no cap.
    void set_per_address_limit(size_t n) { m_peer_cap.set_limit(n); }

protected:
    SockAddr m_sa;
    int m_to_listen = 0;
    before_listen_type m_before_listen;
    PeerCap m_peer_cap;

private:
    void accept_one(int fd, sockaddr* peer, socklen_t peer_len);
    void throttle(int err);
};

// Makes a ProtocolClass with its default constructor for every accepted socket.
template <class ProtocolClass>
class SimpleGenericFactory : public StreamFactory {
public:
    Protocol::sptr create(sockaddr*, size_t) override { return boost::make_shared<ProtocolClass>(); }
};

}  // namespace utility
