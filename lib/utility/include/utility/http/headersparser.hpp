// Parsing of an HTTP request's header block, with the headers the server relies on decoded.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "utility/http/byterange.hpp"

namespace utility::http {

// Recognises the header block of a request, up to and including its blank line. Every
// header is kept as ranges into the caller's text; Host, Content-Type, Content-Length,
// Connection, Cookie and Range are also decoded. Value-initialise one per block.
class HeadersParser {
public:
    using string_type = utility::utils::ByteRange;
    using headers_list_type = std::vector<std::pair<string_type, string_type>>;
    using headers_map_type = std::unordered_map<std::string, string_type>;

    // One byte range of a Range header; a missing number was not given.
    struct Range {
        boost::optional<int64_t> _start;
        boost::optional<int64_t> _end;
    };

    struct Bad : std::runtime_error {
        Bad(const char*, const char*) : std::runtime_error("Bad http headers") {}
    };
    struct Incomplete : std::runtime_error {
        Incomplete(const char*, const char*) : std::runtime_error("Incomplete http headers") {}
    };

    // [p, pe) must be exactly one header block; returns pe. A parser used before
    // starts afresh.
    const char* parse(const char* p, const char* pe);
    // As a fresh parser again, keeping the memory of its lists.
    void clear();

    const headers_list_type& headers() const noexcept { return _headers; }
    const std::vector<std::pair<string_type, string_type>>& cookies() const noexcept { return _cookies; }
    const string_type& host() const noexcept { return _host; }
    const string_type& content_type() const noexcept { return _content_type; }
    // The low 32 bits of the last Content-Length.
    uint32_t content_length() const noexcept { return static_cast<uint32_t>(_content_length); }
    uint64_t content_length64() const noexcept { return _content_length; }
    bool has_content_length() const noexcept { return _has_content_length; }
    // A Content-Length beyond 64 bits, or two that disagree: the body cannot be delimited.
    bool content_length_invalid() const noexcept { return _content_length_overflow || _content_length_conflict; }
    bool connection_close() const noexcept { return _connection_close; }
    bool connection_keepalive() const noexcept { return _connection_keepalive; }
    const std::vector<string_type>& connection_tokens() const noexcept { return _connection_tokens; }
    const std::vector<Range>& ranges() const noexcept { return _ranges; }
    bool has_ranges() const noexcept { return !_ranges.empty(); }

    // Names in lower case; the first of a repeated name wins. Built on the first call.
    const headers_map_type& headers_map() const;
    // name must be given in lower case.
    boost::optional<std::string> header(const std::string& name) const;

    // Values of credentials (Authorization, Proxy-Authorization, Cookie) print as "***".
    friend std::ostream& operator<<(std::ostream& os, const HeadersParser& h);

private:
    friend class HeaderBlock;

    void setHeader(const char* start, const char* end);
    void setValue(const char* start, const char* end);

    headers_list_type _headers;
    mutable std::optional<headers_map_type> _headers_map;
    std::vector<std::pair<string_type, string_type>> _cookies;
    string_type _host;
    string_type _content_type;
    std::vector<string_type> _connection_tokens;
    uint64_t _content_length = 0;
    std::vector<Range> _ranges;
    bool _connection_close = false;
    bool _connection_keepalive = false;
    bool _has_content_length = false;
    bool _content_length_overflow = false;
    bool _content_length_conflict = false;
};

}  // namespace utility::http
