#pragma once

// Ports of 127.0.0.1 for the test's servers and receivers that nobody else takes meanwhile.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tessaline_test {

// Holds a socket bound with SO_REUSEADDR and never listening. The system hands its port
// to no other bind or outgoing connection, yet a listener that also sets SO_REUSEADDR (as
// every listener of the engine does) may bind it: a port handed to a server under test
// cannot be taken by another test in between, nor between a job's runs.
class ReservedPort {
public:
    ReservedPort() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd == -1)
            throw std::system_error(errno, std::generic_category(), "socket");
        int const one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 ||
            ::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == -1 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len) == -1) {
            int const e = errno;
            ::close(_fd);
            throw std::system_error(e, std::generic_category(), "reserving a port of 127.0.0.1");
        }
        _port = ntohs(sa.sin_port);
    }
    ~ReservedPort() { ::close(_fd); }
    ReservedPort(ReservedPort const&) = delete;
    ReservedPort& operator=(ReservedPort const&) = delete;

    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// A port reserved for the rest of the test process: servers of the process, or programs it
// starts, may listen on it, one at a time, as often as they like.
inline int reserved_port() {
    static std::mutex mx;
    static std::vector<std::unique_ptr<ReservedPort>> held;
    std::lock_guard lock(mx);
    return held.emplace_back(std::make_unique<ReservedPort>())->port();
}

// True when a socket of the type (SOCK_STREAM, SOCK_DGRAM), setting no SO_REUSEADDR,
// can bind the port of 127.0.0.1 now.
inline bool loopback_bindable(int type, int port) {
    int const fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd == -1)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool const bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return bound;
}

// A UDP port of 127.0.0.1 free now, below the range from which the system picks the
// ports of sockets that name none (a sender's own port, a client's): nothing but another
// test's explicit choice can take it before the receiver binds it. Each port is handed
// out once, and to one process: the test processes that run side by side take a lock on
// the port's byte of one shared file, held until the process ends. A receiver bound by
// the engine cannot share a reserved socket's port, as a TCP listener does, since FFmpeg
// sets no SO_REUSEADDR on unicast.
inline int free_udp_port() {
    static std::mutex mx;
    static std::set<int> handed;
    static std::mt19937 pick{std::random_device{}()};
    int first_automatic = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_automatic;
    int const low = 10000;
    if (first_automatic <= low + 1000)
        throw std::runtime_error("no UDP ports below the automatic range");
    std::lock_guard lock(mx);
    static int const owners = ::open("/tmp/tessaline-test-udp-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (owners == -1)
        throw std::system_error(errno, std::generic_category(), "/tmp/tessaline-test-udp-ports");
    int const span = first_automatic - low;
    int const start = std::uniform_int_distribution<int>(0, span - 1)(pick);
    for (int i = 0; i < span; ++i) {
        int const port = low + (start + i) % span;
        if (handed.contains(port))
            continue;
        struct flock own {};
        own.l_type = F_WRLCK;
        own.l_whence = SEEK_SET;
        own.l_start = port;
        own.l_len = 1;
        if (::fcntl(owners, F_OFD_SETLK, &own) == -1)
            continue;
        handed.insert(port);
        if (loopback_bindable(SOCK_DGRAM, port))
            return port;
    }
    throw std::runtime_error("no free UDP port");
}

// True once a UDP socket of this machine is bound to the port, as /proc/net/udp and udp6
// list them ("  12: 0100007F:2710 00000000:0000 07 ..."): a receiver that logs its start
// before its socket is bound reads only what is sent after this.
inline bool udp_port_bound(int port) {
    for (char const* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            fields >> slot >> local;
            auto const colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

}  // namespace tessaline_test
