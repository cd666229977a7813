/*
 * Checks how the end of a request header is found when the text arrives in pieces. The parser
 * keeps its state between calls, turns done at an empty line, and returns a pointer just past the
 * bytes it took. Lines may end in CR LF or in LF alone, and further line ends directly behind the
 * empty line are taken too if they are in the same piece.
 */
#include "utility/http/eol2parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using utility::http::util::Eol2Parser;

namespace {

struct EolCase {
    std::vector<std::string> pieces;
    bool done;
    // Where the request text ends in the last piece (its length while not done).
    size_t end;
};

class EndOfHeader : public testing::TestWithParam<EolCase> {};

TEST_P(EndOfHeader, FoundAcrossPieces) {
    const EolCase& c = GetParam();
    Eol2Parser e;
    const char* end = nullptr;
    for (const std::string& piece : c.pieces) {
        // The terminator must complete in the last piece of a case, because the returned pointer
        // is measured from that piece's start.
        ASSERT_FALSE(e.done());
        end = e.parse(piece.data(), piece.data() + piece.size());
    }
    EXPECT_TRUE(e.ok());
    EXPECT_EQ(e.done(), c.done);
    EXPECT_EQ(static_cast<size_t>(end - c.pieces.back().data()), c.end);
}

// In "a\r\n\r\r\n" the second line holds a stray CR, so it is not empty and the header goes on. A
// CR after the terminator without its LF is left untaken: 14 + 4 = 18.
INSTANTIATE_TEST_SUITE_P(Terminators, EndOfHeader,
                         testing::Values(EolCase{{"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"}, true, 27},
                                         EolCase{{"GET / HTTP/1.1\r\nHost: x\r\n\r\n\r\nbody"}, true, 29},
                                         EolCase{{"GET / HTTP/1.1\r\n\r\n\nbody"}, true, 19},
                                         EolCase{{"GET / HTTP/1.1\r\n\r\n\rbody"}, true, 18},
                                         EolCase{{"GET / HTTP/1.1\r\n\r\n\r"}, true, 18},
                                         EolCase{{"GET / HTTP/1.1\r\n", "\r\n"}, true, 2},
                                         EolCase{{"GET / HTTP/1.1\r\nA: b\r", "\n\r", "\n"}, true, 1},
                                         EolCase{{"a\n\n"}, true, 3}, EolCase{{"a\n\r\nz"}, true, 4},
                                         EolCase{{"a\r\n\nz"}, true, 4}, EolCase{{"a\r\n\r\r\n"}, false, 6},
                                         EolCase{{"a\rb\r\r"}, false, 5}, EolCase{{"GET / HTTP/1.1\r\n", ""}, false, 0},
                                         EolCase{{""}, false, 0}));

TEST(Eol2Parser, OneByteAtATime) {
    const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\nrest";
    Eol2Parser e;
    size_t i = 0;
    for (; i < text.size() && !e.done(); ++i) {
        const char* end = e.parse(&text[i], &text[i] + 1);
        EXPECT_EQ(end, &text[i] + 1);
    }
    EXPECT_TRUE(e.done());
    // The loop increments i before it looks at done() again, so i is already the first byte behind
    // the header.
    EXPECT_EQ(text.substr(i), "rest");
}

}  // namespace
