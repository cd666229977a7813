// The single byte range of an HTTP request that the delivery servers answer, or why it is not satisfiable.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "utility/http/headersparser.hpp"

// The single byte ranges the delivery servers answer.
namespace zq::korvalis::tessaline {

struct ByteSpan {
    uint64_t offset;
    uint64_t length;
};

// The one range of a request when it lies wholly inside size bytes: first-last, first-
// or a suffix of 1 to size bytes. Several ranges, or a last byte at or past the end, are
// not satisfiable.
std::optional<ByteSpan> satisfiable_range(std::vector<utility::http::HeadersParser::Range> const& ranges,
                                          uint64_t size);

}  // namespace zq::korvalis::tessaline
