#pragma once

// A UDP socket of this process on 127.0.0.1 whose datagrams wait unread in its receive
// queue until the test takes them: an input whose reader had no turn.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace tessaline_test {

class HeldDatagrams {
public:
    HeldDatagrams() : _in(bound_socket()), _out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (_out < 0)
            throw std::runtime_error("no socket to send from");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(_in, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    HeldDatagrams(HeldDatagrams const&) = delete;
    HeldDatagrams& operator=(HeldDatagrams const&) = delete;
    ~HeldDatagrams() {
        ::close(_in);
        ::close(_out);
    }

    int port() const { return _port; }

    // Sends count datagrams of a transport stream's size to the socket, left unread.
    void send(int count) {
        std::vector<char> const datagram(1316, 0x47);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(_port));
        for (int i = 0; i < count; ++i)
            if (::sendto(_out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                throw std::runtime_error("datagram not sent");
    }

    // Reads every datagram that waits.
    void take() {
        char buffer[2048];
        while (::recv(_in, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
        }
    }

private:
    static int bound_socket() {
        int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("no UDP socket bound on 127.0.0.1");
        return fd;
    }

    int _in;
    int _out;
    int _port = 0;
};

}  // namespace tessaline_test
