// Numbers of HTTP commands: taken only whole and in range.
#include "utility/http/numberarg.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>

using utility::http::whole_number;

namespace {

// One row of the table below; std::nullopt as the value means that the text must be refused.
struct IntCase {
    char const* text;
    std::optional<int64_t> value;
};

TEST(WholeNumber, AnIntegerIsTakenOnlyWholeAndInRange) {
    // 2^48 is 281474976710656, so the table holds both limits, which are taken, and the number one
    // above, which is not. 9223372036854775807 still fits int64_t and fails on the range alone,
    // while the twenty nines do not even fit the type.
    constexpr int64_t limit = int64_t{1} << 48;
    for (auto const& c : {
             IntCase{"0", 0},
             IntCase{"-90000", -90000},
             IntCase{"281474976710656", limit},
             IntCase{"-281474976710656", -limit},
             IntCase{"281474976710657", std::nullopt},
             IntCase{"9223372036854775807", std::nullopt},
             IntCase{"99999999999999999999", std::nullopt},
             IntCase{"", std::nullopt},
             IntCase{"abc", std::nullopt},
             IntCase{"12abc", std::nullopt},
             IntCase{" 12", std::nullopt},
             IntCase{"12 ", std::nullopt},
             IntCase{"+12", std::nullopt},
             IntCase{"1e3", std::nullopt},
             IntCase{"-", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whole_number<int64_t>(c.text, -limit, limit), c.value);
    }
}

TEST(WholeNumber, TheRangeDecidesTheSignAndTheTypeItsWidth) {
    EXPECT_EQ(whole_number(std::string("-1"), 0, INT_MAX), std::nullopt);
    EXPECT_EQ(whole_number(std::string("2147483648"), INT_MIN, INT_MAX), std::nullopt);
    EXPECT_EQ(whole_number(std::string("-2147483648"), INT_MIN, INT_MAX), INT_MIN);
    // Zero lies within 0 to 10, yet the text is refused: an unsigned type takes no minus sign.
    EXPECT_EQ(whole_number<uint32_t>("-0", 0, 10), std::nullopt);
    EXPECT_EQ(whole_number(std::string("ff00aa"), 0, 0xffffff, 16), 0xff00aa);
    // Read in base 16 this is 0x1000000, one above the upper limit 0xffffff.
    EXPECT_EQ(whole_number(std::string("1000000"), 0, 0xffffff, 16), std::nullopt);
}

TEST(WholeNumber, AFloatingNumberIsFiniteAndInRange) {
    EXPECT_EQ(whole_number(std::string("-0.2"), -86400.0f, 86400.0f), -0.2f);
    EXPECT_EQ(whole_number(std::string("1.5e2"), -86400.0, 86400.0), 150.0);
    for (char const* bad : {"1e9", "nan", "inf", "-inf", "0.5s", "", ".", "0x1p3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(whole_number<double>(bad, -86400.0, 86400.0), std::nullopt);
    }
    // For double, min() is the smallest positive normal value, so this range begins just above
    // zero and shuts zero out.
    EXPECT_EQ(whole_number(std::string("0"), std::numeric_limits<double>::min(), 1.0), std::nullopt);
}

}  // namespace
