// The state machine that splits URLs and request targets into their parts.
#include "utility/http/urlparser.hpp"

#include <string_view>

#include "grammar.hpp"

namespace utility::http {

namespace {

using namespace grammar;

// Machine states. 0 is the error state; states from 61 on are those in which the text
// read so far is a complete URL.
namespace st {
// Text that ends in a state below 61 is cut short: "http:/" stops in slash2 and "/a%2" in
// path_esc2.
enum : int32_t {
    error = 0,
    scheme_name = 1,  // letters of a scheme, before its colon
    slash1 = 2,       // after the colon of a scheme that takes two slashes
    slash2 = 3,
    host_dot = 4,
    port_start = 5,
    path_esc1 = 6,
    path_esc2 = 7,
    query = 8,  // inside an argument list, before a complete name=value
    fragment_start = 9,
    start = 61,
    authority = 62,        // an authority may follow; a slash starts the path
    other_authority = 63,  // the same after an unknown scheme, where a slash may precede it
    host_label = 64,
    port = 65,
    // After one or two slashes of an unknown scheme, text with host syntax is both the
    // authority and the first path element: these states track both readings at once.
    dual_slash1 = 66,
    dual_slash2 = 67,
    dual_host = 68,
    dual_host_dot = 69,
    dual_port_start = 70,
    dual_port = 71,
    path_slash = 72,
    path_segment = 73,
    query_value = 74,
    fragment_text = 75,
};
}  // namespace st

// Underscore is not among these bytes: it is an error in a plain host, and ends the host reading
// in the dual states.
constexpr bool is_namechar(unsigned char c) noexcept {
    return is_alnum(c) || c == '-';
}

// The excluded bytes are handled by the caller: % starts an escape, / ends the element, ? and #
// end the path, and a bare & or = is an error.
constexpr bool is_segment_byte(unsigned char c) noexcept {
    return is_visible(c) && c != '#' && c != '%' && c != '&' && c != '=' && c != '?' && c != '/';
}

constexpr bool is_fragment_byte(unsigned char c) noexcept {
    return is_alnum(c) || c == '-' || c == '_';
}

struct KnownScheme {
    std::string_view name;
    UrlParser::Scheme scheme;
    bool slashes;
};

constexpr KnownScheme known_schemes[] = {
    {"http", UrlParser::SCHEME_HTTP, true},      {"https", UrlParser::SCHEME_HTTPS, true},
    {"ftp", UrlParser::SCHEME_FTP, true},        {"file", UrlParser::SCHEME_FILE, true},
    {"rtmp", UrlParser::SCHEME_RTMP, true},      {"rtsp", UrlParser::SCHEME_RTSP, true},
    {"rtp", UrlParser::SCHEME_RTP, true},        {"rtcp", UrlParser::SCHEME_RTCP, true},
    {"mailto", UrlParser::SCHEME_MAILTO, false}, {"telnet", UrlParser::SCHEME_TELNET, false},
};

}  // namespace

// The state is kept between calls, but so are pointers into the text, so pieces of one URL must
// lie one after another in the same buffer. A host or path that runs to the end is stored only
// when p reaches eof; a caller with more text to come passes an eof beyond pe.
void UrlParser::parse(const char* p, const char* pe, const char* eof) {
    for (; p != pe && cs != st::error; ++p)
        cs = step(p);
    if (p == eof && cs != st::error)
        at_eof(p);
}

// The containers are moved out around the assignment so that the storage left after clear() serves
// the next parse; the other members return to their initial values.
void UrlParser::reset() {
    path_type path = std::move(_path);
    args_type args = std::move(_args);
    std::string wholepath = std::move(_wholepath);
    *this = UrlParser();
    path.clear();
    args.clear();
    wholepath.clear();
    _path = std::move(path);
    _args = std::move(args);
    _wholepath = std::move(wholepath);
}

// Called at the colon, with _start still at the scheme's first letter. "mailto:" goes straight to
// the authority, "http:" must first show its slashes, and "foo:" keeps its name in _scheme_text.
int32_t UrlParser::start_scheme(const char* colon) {
    const std::string_view name(_start, static_cast<size_t>(colon - _start));
    for (const auto& known : known_schemes) {
        if (name != known.name)
            continue;
        // A scheme that takes two slashes counts only once they are there.
        if (known.slashes) {
            _pending_scheme = known.scheme;
            return st::slash1;
        }
        _scheme = known.scheme;
        return st::authority;
    }
    _scheme = SCHEME_OTHER;
    _scheme_text.assign(name);
    return st::other_authority;
}

// Needs _start at the first byte of the host. For "example.com:8080" the host keeps the port, the
// domain is "example.com" and _portvalue is 8080; without a port it is 0, as begin_host left
// _portacc. The colon found in _host is used as an offset from _start.
void UrlParser::store_authority(const char* end) {
    store_host(_start, end);
    const std::string_view host(_host);
    const auto colon = host.find(':');
    store_domain(_start, colon == std::string_view::npos ? end : _start + colon);
    _portvalue = _portacc;
}

// Copies the raw text from _pathstart, so escapes stay as written here, while the elements in
// _path hold them decoded.
void UrlParser::store_path(const char* end) {
    _wholepath.assign(_pathstart, end);
}

// Handles one byte and returns the next state; cs itself is changed by parse(). The lambdas do the
// storing that goes with a transition. Stored ranges end before p, so a delimiter is never part of
// what it ends.
int UrlParser::step(const char* p) {
    const unsigned char c = static_cast<unsigned char>(*p);

    auto begin_path = [&] {
        _pathstart = p;
        _bare_slash = true;
        return st::path_slash;
    };
    auto begin_host = [&](int32_t next) {
        _start = p;
        _portacc = 0;
        return next;
    };
    auto begin_query = [&] {
        _argcs = args::name_start;
        return st::query;
    };
    // The fragment's text starts after the #. A # with nothing behind it stays in fragment_start,
    // which is not a complete URL.
    auto begin_fragment = [&] {
        _start = p + 1;
        return st::fragment_start;
    };
    auto add_port_digit = [&](int32_t next) {
        _portacc = static_cast<uint16_t>(_portacc * 10 + (c - '0'));
        return next;
    };
    // The authority ends at a slash, ? or #.
    auto after_authority = [&]() -> int32_t {
        if (c != '/' && c != '?' && c != '#')
            return st::error;
        // Must come before begin_fragment, which moves _start away from the host.
        store_authority(p);
        return c == '/' ? begin_path() : c == '?' ? begin_query() : begin_fragment();
    };
    // Called only when an element has a first byte, so repeated slashes add no empty elements:
    // "/a//b" gives "a" and "b".
    auto begin_segment = [&] {
        _bare_slash = false;
        _path.emplace_back();
    };
    auto end_path = [&](int32_t next_on_slash) -> int32_t {
        if (c == '/') {
            _bare_slash = true;
            return next_on_slash;
        }
        if (c != '?' && c != '#')
            return st::error;
        store_path(p);
        return c == '?' ? begin_query() : begin_fragment();
    };
    // Appends to the last element, so begin_segment must have run for it.
    auto segment_byte = [&]() -> int32_t {
        if (c == '%')
            return st::path_esc1;
        if (!is_segment_byte(c))
            return end_path(st::path_slash);
        _path.back() += static_cast<char>(c);
        return st::path_segment;
    };
    // Inside a path element that also reads as a host name: the byte goes to the element,
    // and the host reading goes on only while the byte fits it.
    auto dual_byte = [&](bool fits, int32_t next) {
        if (!fits)
            return segment_byte();
        _path.back() += static_cast<char>(c);
        return next;
    };
    // In "foo:/host/x" the second slash settles the host and restarts the whole path there, as
    // "/x". In "foo:/host?a=1" the host is stored too, but the whole path stays "/host". Any other
    // byte, as in "foo:/host_x", drops the host reading and leaves only the path.
    auto dual_authority_end = [&]() -> int32_t {
        if (c == '/') {
            store_authority(p);
            _pathstart = p;
            _bare_slash = true;
            return st::path_slash;
        }
        if (c == '?' || c == '#')
            store_authority(p);
        return segment_byte();
    };

    switch (cs) {
        case st::start:
            if (is_alpha(c)) {
                _start = p;
                return st::scheme_name;
            }
            if (c == '/')
                return begin_path();
            if (c == '?')
                return begin_query();
            return c == '#' ? begin_fragment() : st::error;
        case st::scheme_name:
            if (is_alnum(c))
                return st::scheme_name;
            return c == ':' ? start_scheme(p) : st::error;
        case st::slash1:
            return c == '/' ? st::slash2 : st::error;
        case st::slash2:
            if (c != '/')
                return st::error;
            // Set only now, so "http:/x" fails without having recorded a scheme.
            _scheme = _pending_scheme;
            return st::authority;
        case st::authority:
        case st::other_authority:
            if (is_namechar(c))
                return begin_host(st::host_label);
            if (c == '/') {
                begin_path();
                return cs == st::authority ? st::path_slash : st::dual_slash1;
            }
            if (c == '?')
                return begin_query();
            return c == '#' ? begin_fragment() : st::error;
        case st::host_label:
            if (is_namechar(c))
                return st::host_label;
            if (c == '.' || c == ':')
                return c == '.' ? st::host_dot : st::port_start;
            return after_authority();
        case st::host_dot:
            return is_namechar(c) ? st::host_label : st::error;
        case st::port_start:
            return is_digit(c) ? add_port_digit(st::port) : st::error;
        case st::port:
            return is_digit(c) ? add_port_digit(st::port) : after_authority();
        case st::dual_slash1:
        case st::dual_slash2:
            if (is_namechar(c)) {
                begin_segment();
                _path.back() += static_cast<char>(c);
                return begin_host(st::dual_host);
            }
            if (c == '/')
                return cs == st::dual_slash1 ? st::dual_slash2 : st::path_slash;
            [[fallthrough]];
        case st::path_slash:
            if (c == '%' || is_segment_byte(c)) {
                // The element is created before the byte is looked at, so that one starting with
                // an escape has somewhere to put the decoded byte.
                begin_segment();
                return segment_byte();
            }
            return end_path(st::path_slash);
        case st::dual_host:
            if (c == '.' || c == ':')
                return dual_byte(true, c == '.' ? st::dual_host_dot : st::dual_port_start);
            return is_namechar(c) ? dual_byte(true, st::dual_host) : dual_authority_end();
        case st::dual_host_dot:
            // A second dot in a row does not fit a host, but it is a valid path byte, so the text
            // goes on as a path element.
            return dual_byte(is_namechar(c), st::dual_host);
        case st::dual_port_start:
            // Counted before dual_byte, which only appends to the element. In "foo:/a:b" the b is
            // no digit, so "a:b" becomes a path element and no host is stored.
            if (is_digit(c))
                add_port_digit(st::dual_port);
            return dual_byte(is_digit(c), st::dual_port);
        case st::dual_port:
            if (!is_digit(c))
                return dual_authority_end();
            add_port_digit(st::dual_port);
            return dual_byte(true, st::dual_port);
        case st::path_segment:
            return segment_byte();
        case st::path_esc1:
            if (!is_hex(c))
                return st::error;
            _esc = static_cast<uint16_t>(hex_value(c));
            return st::path_esc2;
        case st::path_esc2:
            if (!is_hex(c))
                return st::error;
            // For "%2F" _esc is 2 and the sum is 2 * 16 + 15 = 47, a slash. It joins the element
            // without splitting it: "/a%2Fb" has the single element "a/b".
            _path.back() += static_cast<char>(_esc * 16 + hex_value(c));
            return st::path_segment;
        case st::query:
        case st::query_value:
            // Only after a complete name=value does # start the fragment; elsewhere in the list it
            // goes to args::step like any other byte.
            if (c == '#' && _argcs == args::value)
                return begin_fragment();
            _argcs = args::step(_argcs, _esc, _args, c);
            // The argument machine's state is folded into two of this one's, so that a list ending
            // in a value counts as complete and one ending elsewhere does not.
            return _argcs == args::error ? st::error : _argcs == args::value ? st::query_value : st::query;
        case st::fragment_start:
        case st::fragment_text:
            return is_fragment_byte(c) ? st::fragment_text : st::error;
        default:
            return st::error;
    }
}

// The end of the text acts as the last delimiter and stores what no later byte will. A query needs
// nothing here, since the path before it was stored at its question mark.
void UrlParser::at_eof(const char* p) {
    switch (cs) {
        case st::host_label:
        case st::port:
            store_authority(p);
            break;
        case st::dual_host:
        case st::dual_port:
            store_authority(p);
            store_path(p);
            break;
        case st::dual_slash1:
        case st::dual_slash2:
        // A trailing dot or colon leaves the host unfinished, so "foo:/a." is stored as a path
        // alone.
        case st::dual_host_dot:
        case st::dual_port_start:
        case st::path_slash:
        case st::path_segment:
            store_path(p);
            break;
        case st::fragment_text:
            store_fragment(_start, p);
            break;
        default:
            break;
    }
}

}  // namespace utility::http
