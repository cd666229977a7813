// Parsing of an HTTP/1.x request line into method, target and version.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "utility/http/byterange.hpp"

namespace utility::http {

enum Method : int32_t {
    METHOD_ANY = 0,
    METHOD_GET = 1,
    METHOD_HEAD = 2,
    METHOD_POST = 3,
    METHOD_PUT = 4,
    METHOD_DELETE = 5,
    METHOD_CONNECT = 6,
    METHOD_OPTIONS = 7,
    METHOD_MKCOL = 8,
    METHOD_GETPROP = 9,
    METHOD_SETPROP = 10,
    METHOD_PATCH = 11,
    METHOD_TRACE = 12,
    METHOD_LINK = 13,
    METHOD_UNLINK = 14,
    METHOD_PROPFIND = 15,
    METHOD_PROPPATCH = 16,
    METHOD_COPY = 17,
    METHOD_MOVE = 18,
    METHOD_LOCK = 19,
    METHOD_UNLOCK = 20,
};

enum Proto : int32_t {
    HTTPXX = 0,
    HTTP09 = 1,
    HTTP10 = 2,
    HTTP11 = 3,
};

// Recognises an HTTP/1.x request line: method, request target and version. The
// results are ranges into the caller's text. Value-initialise one per request.
class RequestParser {
public:
    using string_type = utility::utils::ByteRange;

    struct Error : std::runtime_error {
        explicit Error(const std::string& what) : std::runtime_error(what) {}
    };
    // The text runs from the offending byte to the end of the input.
    struct Bad : Error {
        explicit Bad(std::string text);
    };
    // A well-formed version tag naming a version other than 0.9, 1.0 and 1.1.
    struct Version : Bad {
        using Bad::Bad;
    };
    struct Incomplete : Error {
        Incomplete(const char* begin, const char* end);
    };

    // Parses the line at the start of [p, pe) and returns the position just past its LF.
    const char* parse(const char* p, const char* pe);

    Method method() const noexcept { return _method; }
    const string_type& method_string() const noexcept { return _method_string; }
    const string_type& url() const noexcept { return _url; }
    const string_type& proto_string() const noexcept { return _proto_string; }
    Proto protocol() const noexcept { return _proto; }

private:
    void setMethod(Method m) noexcept { _method = m; }
    void setProto(Proto p) noexcept { _proto = p; }

    string_type _method_string;
    string_type _url;
    string_type _proto_string;
    Method _method = METHOD_ANY;
    Proto _proto = HTTPXX;
};

}  // namespace utility::http
