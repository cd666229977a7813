// Request lines: the parser either returns a position inside the input or throws one
// of its own errors, and every range it fills lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "utility/http/requestparser.hpp"

namespace {

void check_inside(const utility::utils::ByteRange& r, const char* b, const char* e)
{
    if (r.start && (r.start < b || r.end < r.start || r.end > e))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* b = reinterpret_cast<const char*>(data);
    const char* e = b + size;
    utility::http::RequestParser r{};
    try {
        const char* rest = r.parse(b, e);
        if (rest <= b || rest > e || rest[-1] != '\n')
            abort();
    } catch (const utility::http::RequestParser::Error&) {
    }
    check_inside(r.method_string(), b, e);
    check_inside(r.url(), b, e);
    check_inside(r.proto_string(), b, e);
    return 0;
}
