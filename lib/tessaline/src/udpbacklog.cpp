// UdpBacklog: the bytes that wait, not yet read, in this process's UDP sockets bound to one local port.
#include "tessaline/udpbacklog.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

namespace zq::korvalis::tessaline {

namespace {

// Socket inodes bound to the port with something in their receive queue, and how much:
// " 12: 0100007F:2710 00000000:0000 07 00000000:00000A00 00:00000000 00000000 0 0 4711 2 ..."
// (local address:port, then tx_queue:rx_queue in hex, the inode tenth).
std::map<std::string, size_t> queued_on(int port) {
    std::map<std::string, size_t> out;
    for (char const* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            auto const colon = local.rfind(':');
            auto const rx = queues.find(':');
            if (colon == std::string::npos || rx == std::string::npos)
                continue;
            try {
                if (std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                    continue;
                if (size_t const bytes = std::stoull(queues.substr(rx + 1), nullptr, 16); bytes > 0)
                    out[inode] += bytes;
            } catch (std::exception const&) {
                continue;  // a line of another form than the kernel's
            }
        }
    }
    return out;
}

}  // namespace

std::optional<int> UdpBacklog::port_of(std::string const& url) {
    char proto[16], host[256], path[8];
    int port = -1;
    av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, &port, path, sizeof path, url.c_str());
    if (std::string(proto) != "udp" || port <= 0 || port > 65535)
        return std::nullopt;
    return port;
}

// The tables are read first: in the common case nothing waits, and this process's
// descriptors need not be looked at.
size_t UdpBacklog::bytes() const {
    auto queued = queued_on(_port);
    if (queued.empty())
        return 0;
    size_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unreadable;
        auto const target = std::filesystem::read_symlink(it->path(), unreadable).string();
        constexpr std::string_view prefix = "socket:[";
        if (unreadable || target.size() <= prefix.size() + 1 || target.compare(0, prefix.size(), prefix) != 0)
            continue;
        // A socket held by two descriptors counts once.
        if (auto const q = queued.find(target.substr(prefix.size(), target.size() - prefix.size() - 1));
            q != queued.end()) {
            total += q->second;
            queued.erase(q);
        }
    }
    return total;
}

}  // namespace zq::korvalis::tessaline
