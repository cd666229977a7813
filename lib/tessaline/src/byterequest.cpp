// The single byte range of an HTTP request that the delivery servers answer, or why it is not satisfiable.
#include "tessaline/byterequest.hpp"

namespace zq::korvalis::tessaline {

std::optional<ByteSpan> satisfiable_range(std::vector<utility::http::HeadersParser::Range> const& ranges,
                                          uint64_t size) {
    if (ranges.size() != 1)
        return std::nullopt;
    auto const& r = ranges.front();
    auto const n = static_cast<int64_t>(size);
    int64_t first;
    int64_t last = n - 1;
    if (r._start) {
        first = *r._start;
        if (r._end)
            last = *r._end;
    } else if (r._end) {
        first = n - *r._end;
    } else {
        return std::nullopt;
    }
    if (first < 0 || first >= n || last < first || last >= n)
        return std::nullopt;
    return ByteSpan{static_cast<uint64_t>(first), static_cast<uint64_t>(last - first + 1)};
}

}  // namespace zq::korvalis::tessaline
