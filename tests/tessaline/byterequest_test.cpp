/*
 * Checks how requested byte ranges become an answer for content of a known size: whole, partial or
 * unsatisfiable, with the offset and length to send. One table covers clipping, suffixes, empty
 * content and extreme numbers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tessaline/byterequest.hpp"

namespace tl = zq::korvalis::tessaline;
using Range = utility::http::HeadersParser::Range;

namespace {

// boost::none stands for a side left out: without a last byte the range runs to the end, and
// without a first one the second number counts bytes back from the end.
Range range(boost::optional<int64_t> first, boost::optional<int64_t> last) {
    Range r;
    r._start = first;
    r._end = last;
    return r;
}

}  // namespace

TEST(ByteRequest, RangesAreReadAgainstTheLengthOfTheAnswer) {
    // As a last byte this value shows that clipping to the size must come before any "last + 1",
    // which would overflow.
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string what;
        std::vector<Range> ranges;
        uint64_t size;
        tl::RangeAnswer::Kind kind;
        uint64_t offset;
        uint64_t length;
    } const cases[] = {
        {"no range", {}, 1000, tl::RangeAnswer::whole, 0, 1000},
        {"two ranges", {range(0, 1), range(5, 6)}, 1000, tl::RangeAnswer::whole, 0, 1000},
        {"first-last", {range(0, 99)}, 1000, tl::RangeAnswer::partial, 0, 100},
        {"the last byte", {range(999, 999)}, 1000, tl::RangeAnswer::partial, 999, 1},
        {"last past the end", {range(990, 1000)}, 1000, tl::RangeAnswer::partial, 990, 10},
        {"last far past the end", {range(0, most)}, 1000, tl::RangeAnswer::partial, 0, 1000},
        {"first-", {range(900, boost::none)}, 1000, tl::RangeAnswer::partial, 900, 100},
        {"suffix", {range(boost::none, 100)}, 1000, tl::RangeAnswer::partial, 900, 100},
        {"suffix longer than the answer", {range(boost::none, 2000)}, 1000, tl::RangeAnswer::partial, 0, 1000},
        {"first at the end", {range(1000, boost::none)}, 1000, tl::RangeAnswer::unsatisfiable, 0, 0},
        {"first far past the end", {range(most, most)}, 1000, tl::RangeAnswer::unsatisfiable, 0, 0},
        {"empty suffix", {range(boost::none, 0)}, 1000, tl::RangeAnswer::unsatisfiable, 0, 0},
        {"empty answer", {range(0, boost::none)}, 0, tl::RangeAnswer::unsatisfiable, 0, 0},
        {"suffix of an empty answer", {range(boost::none, 5)}, 0, tl::RangeAnswer::unsatisfiable, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const answer = tl::answer_ranges(c.ranges, c.size);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.span.offset, c.offset);
        EXPECT_EQ(answer.span.length, c.length);
    }
}
