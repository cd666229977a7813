// The HTTP request-line parser.
#include "utility/http/requestparser.hpp"

#include <array>
#include <string_view>

#include "grammar.hpp"

namespace utility::http {

namespace {

// Reads one request line in a single pass and returns the position just after its line feed.
// RequestParser::parse steps through State byte by byte, marks the method, URL and protocol as
// ranges within the caller's buffer, and reports what it recognised through setMethod and
// setProto. The ranges are not copies, so the buffer must stay in place while they are used. Each
// call starts from the beginning of the line, so after Incomplete the whole line has to be passed
// again.
struct Keyword {
    std::string_view name;
    Method method;
};

// Keep the size in step with the rows: too many rows do not compile, too few leave entries with
// empty names.
constexpr std::array<Keyword, 20> keywords{{
    {"GET", METHOD_GET},           {"HEAD", METHOD_HEAD},
    {"POST", METHOD_POST},         {"PUT", METHOD_PUT},
    {"DELETE", METHOD_DELETE},     {"CONNECT", METHOD_CONNECT},
    {"OPTIONS", METHOD_OPTIONS},   {"MKCOL", METHOD_MKCOL},
    {"GETPROP", METHOD_GETPROP},   {"SETPROP", METHOD_SETPROP},
    {"PATCH", METHOD_PATCH},       {"TRACE", METHOD_TRACE},
    {"LINK", METHOD_LINK},         {"UNLINK", METHOD_UNLINK},
    {"PROPFIND", METHOD_PROPFIND}, {"PROPPATCH", METHOD_PROPPATCH},
    {"COPY", METHOD_COPY},         {"MOVE", METHOD_MOVE},
    {"LOCK", METHOD_LOCK},         {"UNLOCK", METHOD_UNLOCK},
}};

// An unlisted word is no error: it gives METHOD_ANY, and its text remains available in
// _method_string.
Method classify(std::string_view token) {
    for (const auto& k : keywords)
        if (grammar::iequals(token, k.name))
            return k.method;
    return METHOD_ANY;
}

// The rest of the input from the offending byte, line ends shown as \r and \n.
std::string excerpt(const char* p, const char* pe) {
    std::string out;
    for (; p != pe; ++p) {
        if (*p == '\r')
            out += "\\r";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

// Whether [major, pe) begins with DIGIT "." DIGIT and a line end: a version tag that is
// well formed, whatever version it names.
bool well_formed_version(const char* major, const char* pe) {
    // The length is tested first because four bytes are read. "2.0" followed by a carriage return
    // passes; "2.0" at the very end of the input does not.
    return pe - major >= 4 && grammar::is_digit(static_cast<unsigned char>(major[0])) && major[1] == '.' &&
           grammar::is_digit(static_cast<unsigned char>(major[2])) && (major[3] == '\r' || major[3] == '\n');
}

// The major digit is remembered only by the path taken: 0 leads through dot0 and minor0, 1 through
// dot1 and minor1.
enum class State {
    method_start,
    method,
    after_method,
    target,
    after_target,
    t1,
    t2,
    p,
    slash,
    major,
    dot0,
    dot1,
    minor0,
    minor1,
    eol,
    lf
};

}  // namespace

RequestParser::Bad::Bad(std::string text) : Error("Bad request '" + text + "'") {}

RequestParser::Incomplete::Incomplete(const char* begin, const char* end)
    : Error("Incomplete request '" + std::string(begin, end) + "'") {}

// A range is made empty where its part begins and given its end when the part ends, so
// that after an error every range is whole or empty.
const char* RequestParser::parse(const char* p, const char* pe) {
    State s = State::method_start;
    Proto version = HTTPXX;
    for (; p != pe; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The switch moves s on even for a bad byte, so the error branch needs the state in which
        // that byte was read.
        const State at = s;
        bool ok = true;
        switch (s) {
            case State::method_start:
                ok = grammar::is_alnum(c);
                _method_string.reset(p, p);
                s = State::method;
                break;
            case State::method:
                if (c == ' ') {
                    _method_string.end = p;
                    // The end is set first, since classify reads the finished range; the blank
                    // itself is left out.
                    setMethod(classify(_method_string.view()));
                    s = State::after_method;
                } else {
                    ok = grammar::is_alnum(c);
                }
                break;
            case State::after_method:
                // Further blanks are skipped; the first other byte opens the URL range.
                if (c != ' ') {
                    ok = grammar::is_visible(c);
                    _url.reset(p, p);
                    s = State::target;
                }
                break;
            case State::target:
                if (c == ' ') {
                    _url.end = p;
                    s = State::after_target;
                } else {
                    ok = grammar::is_visible(c);
                }
                break;
            case State::after_target:
                if (c != ' ') {
                    ok = c == 'H' || c == 'h';
                    _proto_string.reset(p, p);
                    s = State::t1;
                }
                break;
            case State::t1:
                ok = c == 'T' || c == 't';
                s = State::t2;
                break;
            case State::t2:
                ok = c == 'T' || c == 't';
                s = State::p;
                break;
            case State::p:
                ok = c == 'P' || c == 'p';
                s = State::slash;
                break;
            case State::slash:
                ok = c == '/';
                s = State::major;
                break;
            case State::major:
                ok = c == '0' || c == '1';
                // A digit other than 0 also picks dot1, which does no harm because ok is false and
                // the loop throws below.
                s = c == '0' ? State::dot0 : State::dot1;
                break;
            case State::dot0:
            case State::dot1:
                ok = c == '.';
                s = s == State::dot0 ? State::minor0 : State::minor1;
                break;
            case State::minor0:
                ok = c == '9';
                // Held in a local until the line end is seen, so "HTTP/1.1x" fails without
                // setProto having been called.
                version = HTTP09;
                s = State::eol;
                break;
            case State::minor1:
                ok = c == '0' || c == '1';
                version = c == '0' ? HTTP10 : HTTP11;
                s = State::eol;
                break;
            case State::eol:
                ok = c == '\r' || c == '\n';
                if (ok) {
                    setProto(version);
                    _proto_string.end = p;
                }
                // A bare line feed ends the line at once; after a carriage return, the lf state
                // insists on one.
                if (c == '\n')
                    return p + 1;
                s = State::lf;
                break;
            case State::lf:
                if (c == '\n')
                    return p + 1;
                ok = false;
                break;
        }
        if (!ok) {
            // From the minor digit the major one is two bytes back. "HTTP/1.2" with a line end
            // fails at the 2, finds "1.2" well formed and throws Version; "HTTP/1.x" throws Bad.
            // Errors in other states leave major null and are Bad.
            const char* major = at == State::major ? p : at == State::minor0 || at == State::minor1 ? p - 2 : nullptr;
            if (major && well_formed_version(major, pe))
                throw Version(excerpt(p, pe));
            throw Bad(excerpt(p, pe));
        }
    }
    // Reached when the bytes run out before the line feed, though none of them was wrong; empty
    // input ends here too.
    throw Incomplete(pe, pe);
}

}  // namespace utility::http
