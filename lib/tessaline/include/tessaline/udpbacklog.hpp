// UdpBacklog: the bytes that wait, not yet read, in this process's UDP sockets bound to one local port.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zq::korvalis::tessaline {

// What a UDP source sent that the reader of its input has not taken yet: the receive
// queues, as the kernel lists them (/proc/net/udp and udp6), of the sockets of this process
// bound to the input's local port. Another process's socket on the same port is not
// counted: its bytes are not ours to read.
class UdpBacklog {
public:
    // The local port of a udp:// input's URL; none for another URL or one without a port.
    static std::optional<int> port_of(std::string const& url);

    explicit UdpBacklog(int port) : _port(port) {}

    // Bytes in those queues now, as the kernel counts them (with each datagram's overhead);
    // 0 when none waits or the tables cannot be read.
    size_t bytes() const;

private:
    int _port;
};

}  // namespace zq::korvalis::tessaline
