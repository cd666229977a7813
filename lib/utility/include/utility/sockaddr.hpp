// Socket addresses, IPv4 or local, and the parsing of endpoint texts into them.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace utility {

// The parts of a "host:port" text.
struct HostPort {
    // Splits at the first ":". The port must be decimal digits only, 1 to 65535 (0 too
    // when any_port is set); anything else throws std::invalid_argument naming the
    // whole text.
    void parse(char const* text, bool any_port = false);

    std::string m_host;
    uint16_t m_port = 0;
};

std::ostream& operator<<(std::ostream& os, HostPort const& hp);
std::istream& operator>>(std::istream& is, HostPort& hp);

// A host name resolved to its IPv4 addresses; throws std::runtime_error naming the
// host when it does not resolve.
class HostEnt {
public:
    explicit HostEnt(char const* hostname);
    HostEnt(HostEnt const&) = delete;
    HostEnt& operator=(HostEnt const&) = delete;

    hostent const* operator->() const { return &m_he; }

private:
    std::vector<char> m_tmpbuf;
    hostent m_he{};
};

sockaddr_in SockAddrIn(HostEnt const& he, unsigned short port);

// One socket address: IPv4 or a local (unix) socket path.
class SockAddr {
public:
    struct ip {};

    SockAddr();
    SockAddr(char const* text, ip const&);
    SockAddr(std::string const& text, ip const&);
    SockAddr(char const* host, unsigned short port);
    SockAddr(sockaddr const* addr, size_t len);

    void init(HostEnt const& he, unsigned short port);
    void init(char const* hostname, unsigned short port);
    // A local socket path; longer than 107 characters throws std::runtime_error.
    void init(char const* path);

    operator sockaddr const*() const { return &sa; }
    size_t size() const { return m_size; }
    char const* path() const { return un.sun_path; }
    sa_family_t family() const { return sa.sa_family; }

    union {
        sockaddr_in in;
        sockaddr_un un;
        sockaddr sa;
    };
    size_t m_size;
};

// The address of a configured endpoint: "/path" or "unix:path" is a local socket,
// "tcp:host:port" or "host:port" an IPv4 address. Anything else is an error.
SockAddr make_sockaddr(char const* text);
SockAddr make_sockaddr(std::string const& text);
// The same for an address to listen on, where port 0 stands for any free port (which
// StreamFactory::run takes and reports).
SockAddr make_listen_sockaddr(std::string const& text);

// Nothing for an empty address, else as the sockaddr printer.
std::ostream& operator<<(std::ostream& os, SockAddr const& a);

}  // namespace utility

// The path of a local address, "a.b.c.d:port" for IPv4, nothing for other families.
std::ostream& operator<<(std::ostream& os, sockaddr const& sa);
