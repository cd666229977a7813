#pragma once

// A TCP port of 127.0.0.1 that stays the test's own until a server of the test listens on it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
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

}  // namespace tessaline_test
