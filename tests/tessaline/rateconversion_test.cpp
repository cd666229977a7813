#include "tessaline/rateconversion.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaline_test {
namespace {

using zq::korvalis::tessaline::details::RateConversion;
using rational = zq::korvalis::tessaline::command::rational_type;

struct RateCase {
    char const* name;
    // The times of the pictures given, in 1/90000.
    std::vector<int64_t> in;
    // The times of the pictures kept.
    std::vector<int64_t> out;
};

// Pictures every step ticks from start, count of them.
std::vector<int64_t> every(int64_t step, size_t count, int64_t start = 0) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(start + static_cast<int64_t>(i) * step);
    return out;
}

std::vector<int64_t> operator+(std::vector<int64_t> a, std::vector<int64_t> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Into a ladder of 25 a second (3600 ticks a picture).
TEST(RateConversion, KeepsOnePicturePerPictureTimeOfTheRate) {
    for (auto const& c : {
             RateCase{"AtTheRate", every(3600, 50), every(3600, 50)},
             RateCase{"AtTheRateOffItsPictureTimes", every(3600, 50, 1900), every(3600, 50, 1900)},
             // A picture half-way between two picture times takes the later one, as the
             // encoder's rounding does; the first picture time taken twice begins it.
             RateCase{"TwiceTheRate", every(1800, 100), every(1800, 2) + every(3600, 49, 7200)},
             // 29.97 a second: from the first picture time taken twice on, one picture in six
             // dropped and the others on the picture times.
             RateCase{"NtscRate", every(3003, 60), every(3003, 4) + every(3600, 46, 14400)},
             // Slower pictures and a hole stay as they come.
             RateCase{"HalfTheRate", every(7200, 25), every(7200, 25)},
             RateCase{"AHole", every(3600, 10) + every(3600, 10, 90000), every(3600, 10) + every(3600, 10, 90000)},
             RateCase{"TwiceTheRateThenAtIt", every(1800, 50) + every(3600, 25, 90000),
                      every(1800, 2) + every(3600, 48, 7200)},
             // A time that goes back is the encoder's to take.
             RateCase{"BackInTime", every(3600, 5, 36000) + every(3600, 5), every(3600, 5, 36000) + every(3600, 5)},
         }) {
        SCOPED_TRACE(c.name);
        RateConversion rate(rational(25), "scale");
        std::vector<int64_t> kept;
        for (int64_t pts : c.in)
            if (auto const placed = rate.place(pts, rational(1, 90000)))
                kept.push_back(*placed);
        EXPECT_EQ(kept, c.out);
    }
}

// The time base of the pictures may change from one graph to the next (a deinterlacer
// halves it): a picture time is the same in any.
TEST(RateConversion, APictureTimeIsTheSameInAnyTimeBase) {
    RateConversion rate(rational(25), "scale");
    EXPECT_EQ(rate.place(3600, rational(1, 90000)), 3600);
    EXPECT_EQ(rate.place(7200, rational(1, 180000)), std::nullopt);
    EXPECT_EQ(rate.place(81, rational(1, 1000)), 80);
}

}  // namespace
}  // namespace tessaline_test
