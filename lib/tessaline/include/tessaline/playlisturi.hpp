// The URIs the live HLS server writes into its playlists and channel list, percent-encoded.
#pragma once

#include <string>

namespace utility::http {
class Server;
}

// The pieces of the URIs the live HLS server writes into its playlists and channel list.
namespace zq::korvalis::tessaline {

// A path element: ASCII letters, digits, '-', '.', '_' and '/' stay, every other byte
// becomes '%' and two lower-case hexadecimal digits.
std::string encoder_url(std::string const& text);

// A query key or value: a blank becomes '+', ASCII letters, digits, '-', '.', '_' and
// '~' stay, every other byte becomes '%' and two lower-case hexadecimal digits.
std::string url_encode(std::string const& text);

// s without its trailing ext, or s unchanged when it does not end with ext.
std::string snip_ext(std::string const& s, std::string const& ext);

// True for a host name or dotted address (letters, digits, '-' and '.'), optionally
// followed by ':' and a port of 1 to 65535: what a Host header may put into a URL.
bool valid_host(std::string const& host);

// The request's host when it is valid; otherwise the IPv4 address and port the
// connection reached, or fallback for a connection that is not IPv4.
std::string url_host(utility::http::Server const& srv, std::string const& fallback);

// "/channel/"; with absolute, the request's scheme ("https://" or "http://") and host
// (url_host) come first. For a URL whose path ends in '/' the "channel/" is left out.
std::string make_prefix(utility::http::Server const& srv, bool absolute, std::string const& fallback_host);

// Empty without query arguments; otherwise '?' and the arguments in request order as
// key=value joined by '&', keys and values encoded by url_encode.
std::string make_args_string(utility::http::Server const& srv);

}  // namespace zq::korvalis::tessaline
