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

// A length counts the unit's bytes without its start code, so 0x67, 1, 2 gets 0, 0, 0, 3. Lengths
// take four bytes whichever start code was there: the case with two three-byte codes grows from 9
// bytes to 11. Input without a start code gives an empty result, not a copy.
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

// The result is the number of bytes in each length field, and 0 stands for anything that is not a
// complete configuration record.
TEST(AvcNalUnits, OnlyAConfigurationRecordMeansLengthPrefixed) {
    struct Case {
        char const* name;
        Bytes extradata;
        std::size_t length_size;
    };
    for (auto const& c : {
             // In an AVC configuration record the low two bits of the fifth byte hold the length
             // size minus one: 0xFF gives 3 + 1 = 4 and 0xFD gives 1 + 1 = 2.
             Case{"record_of_4_byte_lengths", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 1, 0x67}, 4},
             Case{"record_of_2_byte_lengths", {1, 0x64, 0, 0x1F, 0xFD, 0xE1, 0, 1, 0x67}, 2},
             Case{"start_codes", {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68}, 0},
             Case{"three_byte_start_code", {0, 0, 1, 0x67, 0x64, 0x1F}, 0},
             Case{"record_cut_short", {1, 0x64, 0, 0x1F, 0xFF}, 0},
             Case{"none", {}, 0},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tl::avc_length_size(c.extradata.data(), c.extradata.size()), c.length_size);
    }
}

TEST(AvcNalUnits, LengthsMustStayInsideTheFrame) {
    // 256 is 0x00000100, so the four length bytes are 0, 0, 1, 0 and begin like a three-byte start
    // code. The check has to go by the length size alone.
    Bytes unit256(256, 0x9A);
    unit256[0] = 0x41;
    struct Case {
        char const* name;
        Bytes frame;
        std::size_t length_size;
        bool fits;
    };
    // An empty frame fits because no length in it points outside.
    for (auto const& c : {
             // A 256-byte unit's length reads like a start code.
             Case{"unit_of_256_bytes",
                  [&] {
                      Bytes f{0, 0, 1, 0};
                      f.insert(f.end(), unit256.begin(), unit256.end());
                      return f;
                  }(),
                  4, true},
             Case{"two_units", {0, 0, 0, 1, 0x65, 0, 0, 0, 2, 0x06, 5}, 4, true},
             Case{"two_byte_lengths", {0, 2, 0x65, 1, 0, 1, 0x06}, 2, true},
             Case{"length_past_the_end", {0, 0, 0, 3, 0x65, 1}, 4, false},
             Case{"length_cut_short", {0, 0, 0, 1, 0x65, 0, 0}, 4, false},
             Case{"empty", {}, 4, true},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tl::avc_units_fit(c.frame.data(), c.frame.size(), c.length_size), c.fits);
    }
}

TEST(AvcNalUnits, UnitsStopAtATruncatedLength) {
    // The third length claims 9 bytes where one is left, so the walk ends there and keeps the two
    // units already found.
    auto units = tl::avc_units({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 9, 1});
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], (Bytes{0x67, 1}));
    EXPECT_EQ(units[1], (Bytes{0x68}));
    // Three bytes cannot hold a four-byte length, so no unit is read.
    EXPECT_TRUE(tl::avc_units({0, 0, 1}).empty());
}

}  // namespace
}  // namespace tessaline_test
