// Header blocks: only the parser's own errors are thrown, every range lies inside the
// input, byte ranges are well formed, and the lookup table and the printed form can be
// built from what was kept.
#include <sstream>

#include "http_fuzz.hpp"
#include "utility/http/headersparser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using http_fuzz::check_inside;
    using utility::http::HeadersParser;
    const char* b = reinterpret_cast<const char*>(data);
    const char* e = b + size;
    HeadersParser h{};
    try {
        if (h.parse(b, e) != e)
            abort();
    } catch (const HeadersParser::Bad&) {
    } catch (const HeadersParser::Incomplete&) {
    }
    for (const auto& [name, value] : h.headers()) {
        check_inside(name, b, e);
        check_inside(value, b, e);
    }
    for (const auto& [name, value] : h.cookies()) {
        check_inside(name, b, e);
        check_inside(value, b, e);
    }
    for (const auto& t : h.connection_tokens())
        check_inside(t, b, e);
    check_inside(h.host(), b, e);
    check_inside(h.content_type(), b, e);
    // A range names a first position, a suffix or both, never a last before its first.
    for (const auto& r : h.ranges())
        if ((r._start && *r._start < 0) || (r._end && *r._end < 0) || (!r._start && !r._end) ||
            (r._start && r._end && *r._end < *r._start))
            abort();
    h.header("host");
    std::ostringstream os;
    os << h;
    return 0;
}
