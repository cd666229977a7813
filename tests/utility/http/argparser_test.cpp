/*
 * Checks how a list of name=value arguments is decoded into ordered pairs. Every case of the table
 * runs twice, once as a whole and once byte by byte, so state lost between calls shows as a
 * difference. Besides the pairs, both runs compare ok(), which turns false at a byte that cannot
 * stand there, and done(), which stays false while the list is cut short.
 */
#include "utility/http/argparser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using utility::http::ArgParser;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

struct ArgsCase {
    std::string text;
    bool ok;
    bool done;
    Args args;
};

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, Decoded) {
    const ArgsCase& c = GetParam();
    ArgParser a;
    a.parse(c.text.data(), c.text.data() + c.text.size(), c.text.data() + c.text.size());
    EXPECT_EQ(a.ok(), c.ok);
    EXPECT_EQ(a.done(), c.done);
    EXPECT_EQ(a.args(), c.args);
    EXPECT_EQ(a.argsize(), c.args.size());
    EXPECT_EQ(Args(a.arg_cbegin(), a.arg_cend()), c.args);
}

// Every split into pieces of one byte gives the same pairs and states.
TEST_P(Arguments, SplitAcrossReads) {
    const ArgsCase& c = GetParam();
    ArgParser a;
    // Feeding goes on after a failure: in "a=1&&b=2" the bytes behind the second & must neither
    // clear the error nor add a pair for b.
    for (const char& ch : c.text)
        a.parse(&ch, &ch + 1, nullptr);
    EXPECT_EQ(a.ok(), c.ok);
    EXPECT_EQ(a.done(), c.done);
    EXPECT_EQ(a.args(), c.args);
}

// Pairs read before a stop are kept. "a=%2" ends inside an escape, so it is ok but not done, and a
// has an empty value; "a=%zz" gives the same pair but is not ok.
INSTANTIATE_TEST_SUITE_P(
    Lists, Arguments,
    testing::Values(ArgsCase{"a=1&b=2", true, true, {{"a", "1"}, {"b", "2"}}},
                    ArgsCase{"a+b=c+d", true, true, {{"a b", "c d"}}}, ArgsCase{"a=%41%4a", true, true, {{"a", "AJ"}}},
                    ArgsCase{"%61%3D=%00", true, true, {{"a=", std::string(1, '\0')}}},
                    ArgsCase{"a=1&a=2", true, true, {{"a", "1"}, {"a", "2"}}},
                    ArgsCase{"a=1=2", true, true, {{"a", "1=2"}}}, ArgsCase{"a b=c;d", true, true, {{"a b", "c;d"}}},
                    ArgsCase{"a=", true, true, {{"a", ""}}}, ArgsCase{"", true, false, {}},
                    ArgsCase{"a", true, false, {{"a", ""}}}, ArgsCase{"a=1&", true, false, {{"a", "1"}}},
                    ArgsCase{"a=%2", true, false, {{"a", ""}}}, ArgsCase{"=b", false, false, {}},
                    ArgsCase{"a=1&&b=2", false, false, {{"a", "1"}}}, ArgsCase{"a&b=2", false, false, {{"a", ""}}},
                    ArgsCase{"a=%zz", false, false, {{"a", ""}}}, ArgsCase{"a=1#f", false, false, {{"a", "1"}}},
                    ArgsCase{"a=1?x", false, false, {{"a", "1"}}}, ArgsCase{"a=\t", false, false, {{"a", ""}}},
                    ArgsCase{"a=\x7f", false, false, {{"a", ""}}}, ArgsCase{"a=\xc3", false, false, {{"a", ""}}}));

}  // namespace
