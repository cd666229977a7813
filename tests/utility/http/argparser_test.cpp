#include "utility/http/argparser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using utility::http::ArgParser;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

struct Case {
    std::string text;
    bool ok;
    bool done;
    Args args;
};

class Arguments : public testing::TestWithParam<Case> {};

TEST_P(Arguments, Decoded) {
    const Case& c = GetParam();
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
    const Case& c = GetParam();
    ArgParser a;
    for (const char& ch : c.text)
        a.parse(&ch, &ch + 1, nullptr);
    EXPECT_EQ(a.ok(), c.ok);
    EXPECT_EQ(a.done(), c.done);
    EXPECT_EQ(a.args(), c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Arguments,
    testing::Values(Case{"a=1&b=2", true, true, {{"a", "1"}, {"b", "2"}}},
                    Case{"a+b=c+d", true, true, {{"a b", "c d"}}}, Case{"a=%41%4a", true, true, {{"a", "AJ"}}},
                    Case{"%61%3D=%00", true, true, {{"a=", std::string(1, '\0')}}},
                    Case{"a=1&a=2", true, true, {{"a", "1"}, {"a", "2"}}}, Case{"a=1=2", true, true, {{"a", "1=2"}}},
                    Case{"a b=c;d", true, true, {{"a b", "c;d"}}}, Case{"a=", true, true, {{"a", ""}}},
                    Case{"", true, false, {}}, Case{"a", true, false, {{"a", ""}}},
                    Case{"a=1&", true, false, {{"a", "1"}}}, Case{"a=%2", true, false, {{"a", ""}}},
                    Case{"=b", false, false, {}}, Case{"a=1&&b=2", false, false, {{"a", "1"}}},
                    Case{"a&b=2", false, false, {{"a", ""}}}, Case{"a=%zz", false, false, {{"a", ""}}},
                    Case{"a=1#f", false, false, {{"a", "1"}}}, Case{"a=1?x", false, false, {{"a", "1"}}},
                    Case{"a=\t", false, false, {{"a", ""}}}, Case{"a=\x7f", false, false, {{"a", ""}}},
                    Case{"a=\xc3", false, false, {{"a", ""}}}));

}  // namespace
