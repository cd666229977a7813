// H.264 NAL units between start-code and length-prefixed form.
#include "tessaline/rtmp/avcnalunits.hpp"

#include <gtest/gtest.h>

namespace tessaline_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace tl = zq::korvalis::tessaline;

Bytes prefixed(Bytes const& in) {
    return tl::avc_length_prefixed(in.data(), in.size());
}

TEST(AvcNalUnits, StartCodesBecomeLengths) {
    struct Case {
        char const* name;
        Bytes in;
        Bytes out;
    };
    for (auto const& c : {
             Case{"four_byte_codes",
                  {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3},
                  {0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3}},
             Case{"three_byte_codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41}, {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x41}},
             Case{"trailing_zeros_dropped", {0, 0, 1, 0x06, 5, 0, 0}, {0, 0, 0, 2, 0x06, 5}},
             Case{"empty_units_skipped", {0, 0, 1, 0, 0, 1, 0x09}, {0, 0, 0, 1, 0x09}},
             Case{"no_start_code", {1, 0x64, 0, 0x1F, 0xFF}, {}},
             Case{"empty", {}, {}},
         })
        EXPECT_EQ(prefixed(c.in), c.out) << c.name;
}

TEST(AvcNalUnits, UnitsStopAtATruncatedLength) {
    auto units = tl::avc_units({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 9, 1});
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], (Bytes{0x67, 1}));
    EXPECT_EQ(units[1], (Bytes{0x68}));
    EXPECT_TRUE(tl::avc_units({0, 0, 1}).empty());
}

}  // namespace
}  // namespace tessaline_test
