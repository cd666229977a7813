// A per-address cap on the connections one peer may hold on a listener.
#pragma once

#include "utility/protocol.hpp"

#include <sys/socket.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace utility {

// Caps the connections that one peer address holds at once on a listener, so that no
// single client takes every descriptor. Local (unix) peers are not counted: the socket
// file's mode already says who may connect. Reactor thread only.
class PeerCap {
public:
    // 0: no cap.
    void set_limit(size_t per_address) { _limit = per_address; }
    size_t limit() const { return _limit; }

    // Whether the peer already holds the limit's count of open connections.
    bool full(sockaddr const* peer, socklen_t len);
    // Counts conn for the peer until it is closed.
    void add(sockaddr const* peer, socklen_t len, Protocol::sptr const& conn);

private:
    using Connections = std::vector<Protocol::wptr>;

    static std::string key_of(sockaddr const* peer, socklen_t len);
    static void drop_closed(Connections& conns);
    void sweep();

    size_t _limit = 0;
    std::unordered_map<std::string, Connections> _peers;
    size_t _sweep_at = 64;
};

}  // namespace utility
