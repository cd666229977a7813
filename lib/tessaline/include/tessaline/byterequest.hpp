// How the delivery servers answer the byte ranges of an HTTP request: whole, one span of it, or not at all.
#pragma once

#include <cstdint>
#include <vector>

#include "utility/http/headersparser.hpp"

namespace zq::korvalis::tessaline {

struct ByteSpan {
    uint64_t offset;
    uint64_t length;
};

// What an answer of size bytes sends for the byte ranges of a request, read as HTTP
// reads them: all of it (no range, or several, which these servers answer whole rather
// than as a multipart body), one span of it, or nothing when the one range holds no
// byte of it. A last position at or past the end stands for the end, and a suffix
// longer than the answer for all of it.
struct RangeAnswer {
    enum Kind { whole, partial, unsatisfiable };

    Kind kind;
    ByteSpan span;  // all of it for whole, nothing for unsatisfiable
};

RangeAnswer answer_ranges(std::vector<utility::http::HeadersParser::Range> const& ranges, uint64_t size);

}  // namespace zq::korvalis::tessaline
