// The URIs the live HLS server writes into its playlists and channel list, percent-encoded.
#include "tessaline/playlisturi.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <string_view>

#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Builds prefixes, path parts and query strings for URIs, escaping text byte by byte. make_prefix
// takes its host from url_host, which prefers the request's own host if valid_host accepts it,
// then the local IPv4 address, then the caller's fallback. make_args_string rebuilds the request's
// query through url_encode.
constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped(std::string& out, unsigned char byte) {
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0f];
}

// The range test comes first because std::isalnum depends on the locale above 0x7f.
bool ascii_alnum(unsigned char c) {
    return c < 0x80 && std::isalnum(c);
}

bool valid_port(std::string_view port) {
    // At most five digits keep value below 100000, so it cannot overflow; 0 and 65536 fail the
    // last test.
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// "a.b.c.d:port" of the local end of an IPv4 connection; empty for any other socket.
std::string local_ipv4(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // getsockname cuts off a longer address such as IPv6 but still fills in the family, so the
    // test on it holds.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
        return {};
    char ip[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip))
        return {};
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

// Keeps '/' so that a path stays a path: "my show/a" becomes "my%20show/a".
std::string encoder_url(std::string const& text) {
    std::string out;
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (ascii_alnum(byte) || c == '-' || c == '.' || c == '_' || c == '/')
            out += c;
        else
            append_escaped(out, byte);
    }
    return out;
}

// Made for query strings: a space becomes '+' and '/' is escaped, so "a b/c" gives "a+b%2fc".
std::string url_encode(std::string const& text) {
    std::string out;
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (c == ' ')
            out += '+';
        else if (ascii_alnum(byte) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            append_escaped(out, byte);
    }
    return out;
}

std::string snip_ext(std::string const& s, std::string const& ext) {
    return s.ends_with(ext) ? s.substr(0, s.size() - ext.size()) : s;
}

// Splits at the first colon: "localhost:8080" passes, while "::1" fails with an empty name and
// "localhost:" with an empty port.
bool valid_host(std::string const& host) {
    auto const colon = host.find(':');
    std::string_view const name(host.data(), colon == std::string::npos ? host.size() : colon);
    if (name.empty() || name.size() > 253)
        return false;
    for (char c : name)
        if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return colon == std::string::npos || valid_port(std::string_view(host).substr(colon + 1));
}

std::string url_host(utility::http::Server const& srv, std::string const& fallback) {
    if (valid_host(srv.host()))
        return srv.host();
    std::string local = local_ipv4(srv.fileno());
    return local.empty() ? fallback : local;
}

// Ends in '/', so a name can follow directly. Without absolute it is "/channel/", or just "/" when
// url_bare_slash holds.
std::string make_prefix(utility::http::Server const& srv, bool absolute, std::string const& fallback_host) {
    std::string prefix;
    if (absolute)
        prefix = (srv.scheme() == utility::http::UrlParser::SCHEME_HTTPS ? "https://" : "http://") +
                 url_host(srv, fallback_host);
    prefix += '/';
    if (!srv.url_bare_slash())
        prefix += "channel/";
    return prefix;
}

// Pairs a=1 and b="x y" give "?a=1&b=x+y"; an empty list gives an empty string, so the result can
// be appended without a test.
std::string make_args_string(utility::http::Server const& srv) {
    std::string args;
    for (auto const& [key, value] : srv.argslist()) {
        args += args.empty() ? '?' : '&';
        args += url_encode(key) + "=" + url_encode(value);
    }
    return args;
}

}  // namespace zq::korvalis::tessaline
