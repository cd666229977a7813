/*
 * Runs header blocks through RFC822Parser and checks the headers it reports, the number of bytes
 * it takes and the errors it throws. Recorder stands in for a real user of the parser: it derives
 * from it and keeps what the callbacks deliver. The same table of blocks is fed once whole and
 * once byte by byte, so the result must not depend on how the input is cut. The remaining tests
 * cover malformed blocks, the size limit and reuse after restart.
 */
#include "utility/http/rfc822.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The parser calls these overrides during parse_rfc822. The lists only grow: restart resets the
// parser, not what has been recorded here.
class Recorder : public utility::RFC822Parser {
public:
    HeaderPairs headers;
    int ends = 0;

private:
    void on_rfc822_header(const std::string& name, const std::string& value) override {
        headers.emplace_back(name, value);
    }
    void on_rfc822_header_end() override { ++ends; }
};

// Returns the number of bytes taken, which is less than the size of the text when the block ends
// inside it.
size_t feed(Recorder& r, const std::string& text) {
    return r.parse_rfc822(text.data(), text.size());
}

struct Rfc822Case {
    std::string block;
    HeaderPairs headers;
};

class Rfc822Block : public testing::TestWithParam<Rfc822Case> {};

TEST_P(Rfc822Block, DeliversEachHeaderOnce) {
    const Rfc822Case& c = GetParam();
    // These bytes stand for what follows a header block; the parser must leave them, so the count
    // it returns is the size of the block alone.
    const std::string text = c.block + "after";
    Recorder r;
    EXPECT_EQ(feed(r, text), c.block.size());
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.ends, 1);
}

TEST_P(Rfc822Block, OneByteAtATime) {
    const Rfc822Case& c = GetParam();
    Recorder r;
    for (char ch : c.block)
        EXPECT_EQ(r.parse_rfc822(&ch, 1), 1u);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.headers, c.headers);
    // Once the block is complete the parser takes nothing more until it is restarted.
    EXPECT_EQ(r.parse_rfc822("x", 1), 0u);
}

// Names arrive in lower case; blanks before a value are dropped but one after it stays, as in "1
// ". A folded line joins with a single space however deep its indent, and with none when the value
// was still empty, as for X-C. A lone carriage return vanishes, so "x\ry" becomes "xy".
INSTANTIATE_TEST_SUITE_P(
    Blocks, Rfc822Block,
    testing::Values(Rfc822Case{"Content-Type: text/plain\r\nX-A:  1 \r\n\r\n",
                               {{"content-type", "text/plain"}, {"x-a", "1 "}}},
                    Rfc822Case{"X-B: a\r\n\tb\r\n\r\n", {{"x-b", "a b"}}},
                    Rfc822Case{"X-B: a\n  \t b\n\n", {{"x-b", "a b"}}},
                    Rfc822Case{"X-C:\r\n  c\r\n\r\n", {{"x-c", "c"}}},
                    Rfc822Case{"A: 1\r\nB2-x: two words\r\n\r\n", {{"a", "1"}, {"b2-x", "two words"}}},
                    Rfc822Case{"A: x\ry\r\n\r\n", {{"a", "xy"}}}, Rfc822Case{"\r\n", {}}, Rfc822Case{"\n", {}}));

struct Failure {
    std::string chunk;
    std::string what;
};

class Rfc822Error : public testing::TestWithParam<Failure> {};

TEST_P(Rfc822Error, ThrowsWithTheRestOfTheChunk) {
    const Failure& f = GetParam();
    Recorder r;
    try {
        feed(r, f.chunk);
        FAIL() << "accepted " << f.chunk;
    } catch (const utility::RFC822Error& e) {
        EXPECT_EQ(std::string(e.what()), f.what);
    }
    EXPECT_TRUE(r.headers.empty());
}

// A header without content is noticed only at the start of the next line, because a folded line
// could still have supplied the value. For "X-C:\r\n\r\n" the second carriage return has been
// passed by then and just the line feed is quoted.
INSTANTIATE_TEST_SUITE_P(Blocks, Rfc822Error,
                         testing::Values(Failure{"X-C:\r\n\r\n", "Header without content: <\n>"},
                                         Failure{"X-C:\n\n", "Header without content: <\n>"},
                                         Failure{"X-C:\nY: 1\n\n", "Header without content: <Y: 1\n\n>"},
                                         Failure{"X_Y: 1\r\n\r\n", "Bad header: <_Y: 1\r\n\r\n>"},
                                         Failure{"X : 1\r\n\r\n", "Bad header: < : 1\r\n\r\n>"},
                                         Failure{"1X: 1\r\n\r\n", "Bad header: <1X: 1\r\n\r\n>"},
                                         Failure{" X: 1\r\n\r\n", "Bad header: < X: 1\r\n\r\n>"}));

// Headers are delivered as they are completed, so a caller may already have received some when a
// later line throws.
TEST(RFC822Parser, LaterHeaderAfterABadLineIsNotDelivered) {
    Recorder r;
    EXPECT_THROW(feed(r, "A: 1\r\n2: x\r\n\r\n"), utility::RFC822BadHeader);
    EXPECT_EQ(r.headers, (HeaderPairs{{"a", "1"}}));
}

TEST(RFC822Parser, HeaderSizeIsBounded) {
    Recorder r;
    feed(r, "A: ");
    // Together with the three bytes fed before, the header exceeds the limit by three: the size
    // counts across calls, not per chunk.
    const std::string big(utility::RFC822Parser::max_header_size, 'x');
    EXPECT_THROW(feed(r, big), utility::RFC822Error);
}

TEST(RFC822Parser, RestartReadsANewBlock) {
    Recorder r;
    feed(r, "A: 1\n\n");
    r.restart();
    feed(r, "B: 2\n\n");
    EXPECT_EQ(r.headers, (HeaderPairs{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(r.ends, 2);
}

}  // namespace
