// How the delivery servers answer the byte ranges of an HTTP request: whole, one span of it, or not at all.
#include "tessaline/byterequest.hpp"

#include <algorithm>

namespace zq::korvalis::tessaline {

RangeAnswer answer_ranges(std::vector<utility::http::HeadersParser::Range> const& ranges, uint64_t size) {
    if (ranges.size() != 1)
        return {RangeAnswer::whole, {0, size}};
    constexpr RangeAnswer none{RangeAnswer::unsatisfiable, {0, 0}};
    auto const& r = ranges.front();
    if (r._start) {
        auto const first = static_cast<uint64_t>(*r._start);
        if (first >= size)
            return none;
        uint64_t const last = r._end ? std::min(static_cast<uint64_t>(*r._end), size - 1) : size - 1;
        return {RangeAnswer::partial, {first, last - first + 1}};
    }
    // The header grammar gives a range without a first position only with a suffix.
    auto const suffix = static_cast<uint64_t>(r._end.value_or(0));
    if (suffix == 0 || size == 0)
        return none;
    uint64_t const length = std::min(suffix, size);
    return {RangeAnswer::partial, {size - length, length}};
}

}  // namespace zq::korvalis::tessaline
