// The parsing, resolving and printing of socket addresses.
#include "utility/sockaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace utility {

namespace {

// Turns address text into socket addresses and back. Text starting with "/" or "unix:" names a
// local socket; anything else, with or without "tcp:", is split at its first colon into host and
// port, and the host is resolved to its first IPv4 address, which may block. Malformed text throws
// std::invalid_argument, while a host that cannot be resolved or a path that is too long throws
// std::runtime_error.
uint16_t parse_port(char const* text, char const* whole, bool any_port) {
    size_t n = std::strlen(text);
    unsigned long v = 0;
    // Five digits at most keep v below 100000, so it cannot overflow; 65536 passes here and fails
    // the range test below.
    bool ok = n > 0 && n <= 5;
    for (size_t i = 0; ok && i < n; ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        v = v * 10 + (text[i] - '0');
    }
    if (!ok || (v == 0 && !any_port) || v > 65535)
        throw std::invalid_argument(std::string("bad port in address: ") + whole);
    return static_cast<uint16_t>(v);
}

bool starts_with(char const* text, char const* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void HostPort::parse(char const* text, bool any_port) {
    char const* colon = std::strchr(text, ':');
    if (!colon)
        throw std::invalid_argument(text);
    // Parsed before the host is stored, so a bad port throws with both fields unchanged. In
    // "a:b:80" the port text is "b:80", which is refused.
    m_port = parse_port(colon + 1, text, any_port);
    m_host.assign(text, colon);
}

std::ostream& operator<<(std::ostream& os, HostPort const& hp) {
    return os << hp.m_host << ':' << hp.m_port;
}

std::istream& operator>>(std::istream& is, HostPort& hp) {
    std::getline(is, hp.m_host, ':');
    // Without a colon getline runs into the end of the stream, and the port keeps its old value.
    if (is.good())
        is >> hp.m_port;
    return is;
}

HostEnt::HostEnt(char const* hostname) : m_tmpbuf(1024, 0) {
    for (;;) {
        hostent* result = nullptr;
        int h_err = 0;
        int rc = gethostbyname_r(hostname, &m_he, m_tmpbuf.data(), m_tmpbuf.size(), &result, &h_err);
        if (rc == ERANGE) {
            // The buffer holds the names and addresses that m_he points to, so it has to live as
            // long as m_he. It grows from 1024 to 2048 and so on until the answer fits.
            m_tmpbuf.resize(m_tmpbuf.size() * 2, 0);
            continue;
        }
        if (rc != 0 || !result || m_he.h_addrtype != AF_INET || !m_he.h_addr_list[0])
            throw std::runtime_error(std::string("cannot resolve host \"") + hostname +
                                     "\": " + (h_err ? hstrerror(h_err) : "no IPv4 address"));
        return;
    }
}

sockaddr_in SockAddrIn(HostEnt const& he, unsigned short port) {
    sockaddr_in in{};
    in.sin_family = static_cast<sa_family_t>(he->h_addrtype);
    in.sin_port = htons(port);
    // Relies on HostEnt having accepted only AF_INET results with at least one address.
    std::memcpy(&in.sin_addr, he->h_addr_list[0], sizeof in.sin_addr);
    return in;
}

SockAddr::SockAddr() : un{}, m_size(0) {}

SockAddr::SockAddr(char const* text, ip const&) : SockAddr() {
    HostPort hp;
    hp.parse(text);
    init(hp.m_host.c_str(), hp.m_port);
}

SockAddr::SockAddr(std::string const& text, ip const& tag) : SockAddr(text.c_str(), tag) {}

SockAddr::SockAddr(char const* host, unsigned short port) : SockAddr() {
    init(host, port);
}

SockAddr::SockAddr(sockaddr const* addr, size_t len) : SockAddr() {
    // A longer address is cut to the size of the storage.
    m_size = std::min(len, sizeof un);
    std::memcpy(&un, addr, m_size);
}

void SockAddr::init(HostEnt const& he, unsigned short port) {
    un = {};
    in = SockAddrIn(he, port);
    m_size = sizeof in;
}

void SockAddr::init(char const* hostname, unsigned short port) {
    init(HostEnt(hostname), port);
}

void SockAddr::init(char const* path) {
    un = {};
    un.sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // The terminating zero must fit too: with the 108 bytes that Linux has here, the longest path
    // is 107 characters.
    if (n >= sizeof un.sun_path)
        throw std::runtime_error(std::string("Local socket path too long: ") + path);
    std::memcpy(un.sun_path, path, n + 1);
    // Leaves out the terminating zero, so "/tmp/s" counts as 6 bytes after the family field.
    m_size = offsetof(sockaddr_un, sun_path) + n;
}

namespace {

SockAddr endpoint(char const* text, bool any_port) {
    SockAddr a;
    if (text[0] == '/') {
        a.init(text);
    } else if (starts_with(text, "unix:")) {
        // An empty path would otherwise give an address made of the family alone.
        if (!text[5])
            throw std::invalid_argument("empty local socket path in address: unix:");
        a.init(text + 5);
    } else {
        HostPort hp;
        hp.parse(starts_with(text, "tcp:") ? text + 4 : text, any_port);
        a.init(hp.m_host.c_str(), hp.m_port);
    }
    return a;
}

}  // namespace

SockAddr make_sockaddr(char const* text) {
    return endpoint(text, false);
}

SockAddr make_sockaddr(std::string const& text) {
    return endpoint(text.c_str(), false);
}

SockAddr make_listen_sockaddr(std::string const& text) {
    // Port 0 is allowed for listening, where it lets the system pick a free port; as a destination
    // it is refused.
    return endpoint(text.c_str(), true);
}

std::ostream& operator<<(std::ostream& os, SockAddr const& a) {
    // Prints nothing for an empty address or an unnamed local socket, which has a family but no
    // path.
    if (a.m_size <= offsetof(sockaddr_un, sun_path))
        return os;
    return os << a.sa;
}

}  // namespace utility

std::ostream& operator<<(std::ostream& os, sockaddr const& sa) {
    if (sa.sa_family == AF_UNIX) {
        auto const& un = reinterpret_cast<sockaddr_un const&>(sa);
        // The length is bounded because a path that fills the field need not end in a zero byte.
        os.write(un.sun_path, static_cast<std::streamsize>(strnlen(un.sun_path, sizeof un.sun_path)));
    } else if (sa.sa_family == AF_INET) {
        auto const& in = reinterpret_cast<sockaddr_in const&>(sa);
        // The address is in network order, so its bytes in memory order are the dotted form on any
        // host; the port needs ntohs.
        auto const* b = reinterpret_cast<unsigned char const*>(&in.sin_addr);
        os << int(b[0]) << '.' << int(b[1]) << '.' << int(b[2]) << '.' << int(b[3]) << ':' << ntohs(in.sin_port);
    }
    return os;
}
