// Request lines: the parser either returns a position inside the input or throws one
// of its own errors, and every range it fills lies inside the input.
#include "http_fuzz.hpp"
#include "utility/http/requestparser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* b = reinterpret_cast<const char*>(data);
    const char* e = b + size;
    utility::http::RequestParser r{};
    try {
        const char* rest = r.parse(b, e);
        if (rest <= b || rest > e || rest[-1] != '\n')
            abort();
    } catch (const utility::http::RequestParser::Error&) {
    }
    http_fuzz::check_inside(r.method_string(), b, e);
    http_fuzz::check_inside(r.url(), b, e);
    http_fuzz::check_inside(r.proto_string(), b, e);
    return 0;
}
