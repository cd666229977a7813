/*
 * Checks text helpers against tables of inputs and expected results: base64 coding, splitting,
 * joining and stripping, date and duration text, and the shape of the build identifiers. The tests
 * share no state, and expected values are written out, apart from the round trip, which feeds the
 * encoder's output to the decoder. Results that depend on the clock or the build are matched by
 * pattern only.
 */
#include "utility/strings.hpp"
#include "utility/version.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Passes the length explicitly, so zero bytes inside the string are encoded too.
std::string enc(std::string const& s) {
    return ext::base64::encode(reinterpret_cast<unsigned char const*>(s.data()), s.size());
}

// The bytes 00 ff fe split into the six-bit values 0, 15, 63 and 62, which gives "AP/+" and so
// reaches both ends of the alphabet.
TEST(Base64, EncodeFillsTheLastGroup) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="},       {"a", "YQ=="},
        {"", ""},        {"abcd", "YWJjZA=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(enc(c.in), c.out) << c.in;
}

// Bits that do not fill a byte are dropped: in "YW Jj" the space ends the input after 12 bits,
// which yield "a" and leave 4 over.
TEST(Base64, DecodeStopsAtTheFirstByteOutsideTheAlphabet) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"YWJj", "abc"},       {"YWI=", "ab"},
        {"YWI", "ab"},         {"YQ==", "a"},
        {"YW Jj", "a"},        {"=YWJj", ""},
        {"-YWJj", ""},         {"YWJjZ", "abc"},
        {"YWJj\nZGVm", "abc"}, {"AP/+", std::string("\0\xff\xfe", 3)},
        {"YW_J", "a"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ext::base64::decode(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripOfEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // The lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 when divided by 3, so every form
    // of padding occurs.
    for (size_t n = 0; n <= all.size(); n += 37)
        EXPECT_EQ(ext::base64::decode(enc(all.substr(0, n))), all.substr(0, n));
}

TEST(Strings, SplitJoinAndStrip) {
    using V = std::vector<std::string>;
    // An empty field is kept unless it is the last: "a,b," gives two fields and "," gives one
    // empty field.
    struct SplitCase {
        std::string in;
        V out;
    } splits[] = {
        {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}}, {",a", {"", "a"}}, {",", {""}}, {"", {}}, {"abc", {"abc"}},
    };
    for (auto const& c : splits)
        EXPECT_EQ(ext::split(c.in, ','), c.out) << c.in;

    EXPECT_EQ(ext::join({}, ','), "");
    EXPECT_EQ(ext::join({"x"}, ','), "x");
    EXPECT_EQ(ext::join({"a", "", "b"}, ','), "a,,b");

    EXPECT_EQ(ext::strip(" \t\n\v\f\r"), "");
    EXPECT_EQ(ext::strip("  a b \r\n"), "a b");
    EXPECT_EQ(ext::strip_left("  a "), "a ");
    EXPECT_EQ(ext::strip_right("  a "), "  a");
    EXPECT_EQ(ext::strip("\xa0x\x85"), "\xa0x\x85");
}

// 183.25 is exact in binary and so a true tie, which goes to the even digit: 183.2.
TEST(Strings, SecondsToTheTenth) {
    struct Case {
        double seconds;
        char const* text;
    } cases[] = {{0, "0.0"}, {3, "3.0"}, {10.46, "10.5"}, {12.34, "12.3"}, {183.25, "183.2"}, {-1.5, "-1.5"}};
    for (auto const& c : cases)
        EXPECT_EQ(ext::seconds_text(c.seconds), c.text) << c.seconds;
}

TEST(Dates, FormatsOfAnyLength) {
    EXPECT_TRUE(std::regex_match(ext::date::now_ms(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
    tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025.
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(ext::date::dateformat("%F %T", &t), "2025-03-01 09:05:07");
    // The result has 105 characters, so a short fixed buffer would not hold it.
    std::string long_literal(100, 'x');
    EXPECT_EQ(ext::date::dateformat((long_literal + " %Y").c_str(), &t), long_literal + " 2025");
    EXPECT_EQ(ext::date::dateformat("%Y", time_t(0)).size(), 4u);
}

TEST(Version, BuildIdentifiers) {
    EXPECT_TRUE(std::regex_match(utility::version(), std::regex(R"([^/]+/[^/]+)"))) << utility::version();
    EXPECT_TRUE(std::regex_match(utility::builddate(), std::regex(R"([A-Z][a-z]{2} \d\d \d{4} \d\d:\d\d:\d\d)")))
        << utility::builddate();
}

}  // namespace
