// The per-address counting of a listener's open connections.
#include "utility/peercap.hpp"

#include <netinet/in.h>

#include <algorithm>

namespace utility {

// The address without its port; empty for peers that are not counted.
std::string PeerCap::key_of(sockaddr const* peer, socklen_t len) {
    if (peer->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        auto const& a = reinterpret_cast<sockaddr_in const*>(peer)->sin_addr;
        return std::string(reinterpret_cast<char const*>(&a), sizeof a);
    }
    if (peer->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        auto const& a = reinterpret_cast<sockaddr_in6 const*>(peer)->sin6_addr;
        return std::string(reinterpret_cast<char const*>(&a), sizeof a);
    }
    return {};
}

void PeerCap::drop_closed(Connections& conns) {
    std::erase_if(conns, [](Protocol::wptr const& w) {
        auto p = w.lock();
        return !p || p->fileno() == -1;
    });
}

bool PeerCap::full(sockaddr const* peer, socklen_t len) {
    if (_limit == 0)
        return false;
    auto const it = _peers.find(key_of(peer, len));
    if (it == _peers.end())
        return false;
    if (it->second.size() >= _limit)
        drop_closed(it->second);
    return it->second.size() >= _limit;
}

void PeerCap::add(sockaddr const* peer, socklen_t len, Protocol::sptr const& conn) {
    if (_limit == 0)
        return;
    std::string key = key_of(peer, len);
    if (key.empty())
        return;
    _peers[std::move(key)].push_back(conn);
    if (_peers.size() >= _sweep_at)
        sweep();
}

// Addresses whose connections have all closed leave the table now and then, so that
// it follows the peers connected, not every peer ever seen.
void PeerCap::sweep() {
    for (auto it = _peers.begin(); it != _peers.end();) {
        drop_closed(it->second);
        it = it->second.empty() ? _peers.erase(it) : std::next(it);
    }
    _sweep_at = std::max<size_t>(64, 2 * _peers.size());
}

}  // namespace utility
