/*
 * Feeds lines at set times to RepeatedLines and compares what offer hands back. A fresh object
 * serves each case, as offer remembers the kinds it has seen, and times are passed in, so nothing
 * sleeps. One call may return no line, the line itself, or a held line of another kind ahead of
 * it. The last test checks how kind_of rewrites the numbers in a line.
 */
#include "tessaline/repeatedlines.hpp"

#include <gtest/gtest.h>

namespace tessaline_test {
namespace {

using zq::korvalis::tessaline::RepeatedLines;
using Line = RepeatedLines::Line;
using namespace std::chrono_literals;

// One line given: at a time in ms, at a level.
struct Given {
    int ms;
    // The lower number is the more severe: lines at 2, 0 and 2 held or written together come out
    // at 0.
    int level;
    char const* text;
};

// Every line written for the given ones, in order.
std::vector<Line> written(std::vector<Given> const& given) {
    RepeatedLines lines;
    // Read once, so the gaps between lines are exactly the case's, however slowly the test runs.
    auto const start = RepeatedLines::Clock::now();
    std::vector<Line> out;
    for (auto const& g : given)
        for (auto& l : lines.offer(g.level, g.text, start + std::chrono::milliseconds(g.ms)))
            out.push_back(std::move(l));
    // Nothing is flushed at the end: a line still held is missing here, as the 0x7f00ab12 one is
    // in the hexadecimal case.
    return out;
}

// The count takes in the held lines and the one written, not the first: x 4 at 1000 ms stands for
// x 2, x 3 and itself. Flushed by another kind, the text and time are those of the last held line,
// hence 0.6 s and not 2.5 s. The flush starts the next second, so x 4 at 2200 ms says 1.1 s,
// measured from 1100 ms.
TEST(RepeatedLines, ALineLikeOneWrittenWithinASecondIsHeldAndCounted) {
    struct Case {
        char const* what;
        std::vector<Given> given;
        std::vector<Line> out;
    } const cases[] = {
        {"different lines pass",
         {{0, 1, "error while decoding MB 3 5"}, {10, 1, "concealing 12 DC errors"}, {20, 1, "Packet corrupt"}},
         {{1, "error while decoding MB 3 5"}, {1, "concealing 12 DC errors"}, {1, "Packet corrupt"}}},
        {"lines differing in numbers only are alike, the next past the second carries the count",
         {{0, 1, "error while decoding MB 3 5, bytestream -5"},
          {100, 1, "error while decoding MB 7 12, bytestream -31"},
          {900, 1, "error while decoding MB 9 9, bytestream 41"},
          {1200, 1, "error while decoding MB 1 1, bytestream 0x2"}},
         {{1, "error while decoding MB 3 5, bytestream -5"},
          {1, "error while decoding MB 1 1, bytestream 0x2 (3 lines like it in 1.2 s)"}}},
        {"a flood of one line a second past the first",
         {{0, 1, "x 1"},
          {400, 1, "x 2"},
          {800, 1, "x 3"},
          {1000, 1, "x 4"},
          {1400, 1, "x 5"},
          {1800, 1, "x 6"},
          {2000, 1, "x 7"}},
         {{1, "x 1"}, {1, "x 4 (3 lines like it in 1.0 s)"}, {1, "x 7 (3 lines like it in 1.0 s)"}}},
        {"held lines of a kind gone quiet go out with the next line of another kind",
         {{0, 1, "x 1"}, {300, 1, "x 2"}, {600, 1, "x 3"}, {2500, 1, "other"}},
         {{1, "x 1"}, {1, "x 3 (2 lines like it in 0.6 s)"}, {1, "other"}}},
        {"held lines gone out with another kind's line open the next second of their kind",
         {{0, 1, "x 1"}, {300, 1, "x 2"}, {1100, 1, "other"}, {1200, 1, "x 3"}, {2200, 1, "x 4"}},
         {{1, "x 1"}, {1, "x 2 (1 line like it in 0.3 s)"}, {1, "other"}, {1, "x 4 (2 lines like it in 1.1 s)"}}},
        {"a kind gone quiet with nothing held is forgotten",
         {{0, 1, "x 1"}, {1500, 1, "other"}, {1600, 1, "x 2"}},
         {{1, "x 1"}, {1, "other"}, {1, "x 2"}}},
        {"the line counted takes the most severe level it stands for",
         {{0, 2, "x 1"}, {100, 0, "x 2"}, {200, 2, "x 3"}, {1300, 2, "x 4"}},
         {{2, "x 1"}, {0, "x 4 (3 lines like it in 1.3 s)"}}},
        {"hexadecimal after a digit is one number, words are kept",
         {{0, 1, "[h264 @ 0x55d5c3a0] bad"}, {10, 1, "[h264 @ 0x7f00ab12] bad"}, {20, 1, "[h264 @ 0x1] dab"}},
         {{1, "[h264 @ 0x55d5c3a0] bad"}, {1, "[h264 @ 0x1] dab"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(written(c.given), c.out);
    }
}

TEST(RepeatedLines, KindsBeyondTheLimitAreWrittenAsTheyCome) {
    RepeatedLines lines;
    auto const now = RepeatedLines::Clock::now();
    std::vector<std::string> kinds;
    // One kind more than the limit, told apart by the number of k's, since differing digits would
    // make them one kind.
    for (size_t i = 0; i <= RepeatedLines::kinds_limit; ++i)
        kinds.push_back("kind " + std::string(i + 1, 'k'));
    for (auto const& k : kinds)
        ASSERT_EQ(lines.offer(1, k, now).size(), 1u);
    // The first kinds are followed: a second line is held. The one beyond is not.
    EXPECT_TRUE(lines.offer(1, kinds.front(), now).empty());
    EXPECT_EQ(lines.offer(1, kinds.back(), now).size(), 1u);
    // A second on, the followed kinds are forgotten as lines come, and room is made.
    auto const later = now + RepeatedLines::period;
    // Two lines from one call: the front kind's held one, 0.0 s as it came at the same instant as
    // the first, then the new line. Followed kinds with nothing held add no line.
    auto const out = lines.offer(1, kinds.back(), later);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, kinds.front() + " (1 line like it in 0.0 s)");
    EXPECT_EQ(out[1].text, kinds.back());
    EXPECT_TRUE(lines.offer(1, kinds.back(), later).empty());
}

TEST(RepeatedLines, KindOfALineMakesEveryNumberOneMark) {
    EXPECT_EQ(RepeatedLines::kind_of("MB 39 6, bytestream -36"), "MB # #, bytestream #");
    // The x between digits is part of the number, so 4x4 gives one mark; a minus goes with its
    // digit, while the hyphen of MPEG-TS stays.
    EXPECT_EQ(RepeatedLines::kind_of("intra4x4 mode -1, MPEG-TS"), "intra# mode #, MPEG-TS");
    EXPECT_EQ(RepeatedLines::kind_of("[mpegts @ 0x7f88a4000e40] pid 256"), "[mpegts @ #] pid #");
    // The f is a hexadecimal digit and goes with 25, which leaves ps.
    EXPECT_EQ(RepeatedLines::kind_of("h264 at 25fps"), "h# at #ps");
    EXPECT_EQ(RepeatedLines::kind_of("no numbers"), "no numbers");
}

}  // namespace
}  // namespace tessaline_test
