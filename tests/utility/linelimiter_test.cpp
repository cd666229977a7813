// LineLimiter and logger::limited: the first line of a kind at once, the rest of its second in one line with a count.
#include "utility/linelimiter.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

namespace lg = utility::logger;
using lg::LineLimiter;
using Line = LineLimiter::Line;
using utility::test::lines_of;
using utility::test::LogCapture;
using utility::test::wait_for;

// One line given: at a time in ms, at a level; "release" at a time asks for the lines due.
struct Given {
    // Offset in milliseconds from the start written() takes, not a pause after the line before.
    int ms;
    int level;
    char const* text;
};

// Every line written for the given ones, in order: those offered and let through, and
// those released when a later line or the release at the end comes.
std::vector<Line> written(std::vector<Given> const& given, int release_at_ms) {
    // One limiter serves the whole list, so what an early line leaves behind decides what happens
    // to the later ones. Time is only added to a start taken once; no real waiting is done.
    LineLimiter limiter;
    auto const start = LineLimiter::Clock::now();
    std::vector<Line> out;
    auto const release = [&](int ms) {
        for (auto& l : limiter.release(start + std::chrono::milliseconds(ms)))
            out.push_back(std::move(l));
    };
    for (auto const& g : given) {
        // Lines due must come out before the new one is offered. In the flood case the release at
        // 1000 ms gives "x 3 (2 times in the last second)", and only then is "x 4" offered.
        release(g.ms);
        std::string line = g.text;
        // The same text serves as the source of the kind and as the line. Any verdict other than
        // write adds nothing here; a held line can reach the output only through release.
        if (limiter.offer("cat", g.level, g.text, line, start + std::chrono::milliseconds(g.ms)) ==
            LineLimiter::Verdict::write)
            out.push_back({g.level, g.text});
    }
    // Without this last release a line still held after the final offer would be missing from the
    // result, and its count with it.
    release(release_at_ms);
    return out;
}

TEST(LineLimiter, ALineLikeOneWrittenWithinASecondIsHeldAndCounted) {
    // The flood case traced: "x 1" is written at 0, the lines at 400 and 800 are held, and the
    // release at 1000 gives the later of them with a count of 2. That release starts a new second,
    // so "x 4" at 1000 is held too and goes out as part of the 3 told at 2000. "x 7" is then alone
    // and comes out at 3000 with a count of 1.
    struct Case {
        char const* what;
        std::vector<Given> given;
        int release_at_ms;
        // The count is part of the expected text, and a line written at once has none. The order
        // is that of writing: in the hexadecimal case "dab", offered at 20 ms, precedes the line
        // held since 10 ms, which waits for the end of its second.
        std::vector<Line> out;
    } const cases[] = {
        {"different lines pass",
         {{0, 1, "error while decoding MB 3 5"}, {10, 1, "concealing 12 DC errors"}, {20, 1, "Packet corrupt"}},
         5000,
         {{1, "error while decoding MB 3 5"}, {1, "concealing 12 DC errors"}, {1, "Packet corrupt"}}},
        {"lines differing in numbers only are alike, the latest goes out with the count when the second ends",
         {{0, 1, "error while decoding MB 3 5, bytestream -5"},
          {100, 1, "error while decoding MB 7 12, bytestream -31"},
          {900, 1, "error while decoding MB 9 9, bytestream 0x2"}},
         1000,
         {{1, "error while decoding MB 3 5, bytestream -5"},
          {1, "error while decoding MB 9 9, bytestream 0x2 (2 times in the last second)"}}},
        {"a flood is one line a second",
         {{0, 1, "x 1"},
          {400, 1, "x 2"},
          {800, 1, "x 3"},
          {1000, 1, "x 4"},
          {1400, 1, "x 5"},
          {1800, 1, "x 6"},
          {2000, 1, "x 7"}},
         3000,
         {{1, "x 1"},
          {1, "x 3 (2 times in the last second)"},
          {1, "x 6 (3 times in the last second)"},
          {1, "x 7 (1 times in the last second)"}}},
        {"a kind gone quiet with nothing held is written at once again",
         {{0, 1, "x 1"}, {1500, 1, "x 2"}, {1600, 1, "other"}},
         5000,
         {{1, "x 1"}, {1, "x 2"}, {1, "other"}}},
        {"levels are kinds of their own",
         {{0, 2, "x 1"}, {100, 0, "x 2"}, {200, 2, "x 3"}},
         1100,
         {{2, "x 1"}, {0, "x 2"}, {2, "x 3 (1 times in the last second)"}}},
        {"hexadecimal after a digit is one number, words are kept",
         {{0, 1, "[h264 @ 0x55d5c3a0] bad"}, {10, 1, "[h264 @ 0x7f00ab12] bad"}, {20, 1, "[h264 @ 0x1] dab"}},
         1010,
         {{1, "[h264 @ 0x55d5c3a0] bad"},
          {1, "[h264 @ 0x1] dab"},
          {1, "[h264 @ 0x7f00ab12] bad (1 times in the last second)"}}},
        {"names with digits keep the lines of different streams apart",
         {{0, 1, "renum: source.v.0: dts 5"}, {10, 1, "renum: source.a.1: dts 6"}, {20, 1, "renum: source.a.2: dts 7"}},
         5000,
         {{1, "renum: source.v.0: dts 5"}, {1, "renum: source.a.1: dts 6"}, {1, "renum: source.a.2: dts 7"}}},
    };
    for (auto const& c : cases) {
        // Names the case in a failure message; the check below does not end the test, so the
        // remaining cases still run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(written(c.given, c.release_at_ms), c.out);
    }
}

TEST(LineLimiter, KindsBeyondTheLimitOfASourceAreCountedAsOne) {
    LineLimiter limiter;
    auto const now = LineLimiter::Clock::now();
    // Everything is offered at level 1 under the source "cat", so that only the text and the time
    // can set two offers apart.
    auto offer = [&](std::string const& text, LineLimiter::Clock::time_point at) {
        std::string line = text;
        return limiter.offer("cat", 1, text, line, at);
    };
    // The texts differ in the length of a run of letters and hold no digits, so each one is a kind
    // of its own. They share one time, so no kind can have been forgotten by the time the limit is
    // reached.
    for (size_t i = 0; i < LineLimiter::kinds_per_source; ++i)
        ASSERT_EQ(offer("peer said " + std::string(i + 1, 'k'), now), LineLimiter::Verdict::write);
    // The kinds beyond share one: its first line is written, the rest held.
    EXPECT_EQ(offer("peer said z", now), LineLimiter::Verdict::write);
    // The first line held for a kind gets a verdict of its own, hold_first; those after it get
    // hold.
    EXPECT_EQ(offer("peer said zz", now), LineLimiter::Verdict::hold_first);
    EXPECT_EQ(offer("peer said zzz", now), LineLimiter::Verdict::hold);
    // Another source has room of its own.
    std::string other = "peer said z";
    // The text was just counted under the shared kind of "cat", yet passes here, so the limit is
    // kept for each source and not for the limiter as a whole.
    EXPECT_EQ(limiter.offer("other", 1, other, other, now), LineLimiter::Verdict::write);
    // The line held longest is due one period after the written line of its kind, not after the
    // time it was held itself.
    EXPECT_EQ(limiter.next_release(), now + LineLimiter::period);
    auto const later = now + LineLimiter::period;
    // Of all the kinds only the shared one holds anything. It held "zz" and "zzz", so the count is
    // 2 and the text is that of the latest.
    EXPECT_EQ(limiter.release(later), (std::vector<Line>{{1, "peer said zzz (2 times in the last second)"}}));
    // Kinds quiet for a second are forgotten, and room is made.
    EXPECT_EQ(limiter.release(later + LineLimiter::period), std::vector<Line>{});
    // Two new texts are needed to show that room was made: if both still fell into the shared
    // kind, the second would be held.
    EXPECT_EQ(offer("peer said y", later + LineLimiter::period), LineLimiter::Verdict::write);
    EXPECT_EQ(offer("peer said yy", later + LineLimiter::period), LineLimiter::Verdict::write);
}

TEST(LineLimiter, KindOfALineMakesEveryNumberOneMark) {
    // A minus sign before a number belongs to it, so -36 and 36 would give the same kind.
    EXPECT_EQ(LineLimiter::kind_of("MB 39 6, bytestream -36"), "MB # #, bytestream #");
    // Digits inside a word stay, and so does a hyphen between letters; only the -1 standing by
    // itself becomes a mark.
    EXPECT_EQ(LineLimiter::kind_of("intra4x4 mode -1, MPEG-TS"), "intra4x4 mode #, MPEG-TS");
    EXPECT_EQ(LineLimiter::kind_of("[mpegts @ 0x7f88a4000e40] pid 256"), "[mpegts @ #] pid #");
    // Dots between digits do not split a number: the whole address is one mark and so is 1.5,
    // while the colon separates address and port.
    EXPECT_EQ(LineLimiter::kind_of("from 127.0.0.1:40312, 1.5 s"), "from #:#, # s");
    // A digit joined to a name by an underscore or a dot is kept, which is what holds the lines of
    // different streams apart. After the equals sign a number starts afresh.
    EXPECT_EQ(LineLimiter::kind_of("enc_2: renum.source.v.0 dts=-5"), "enc_2: renum.source.v.0 dts=#");
    EXPECT_EQ(LineLimiter::kind_of("no numbers"), "no numbers");
}

// The texts of the WARNING lines of a category, without their prefix.
std::vector<std::string> warnings(LogCapture& log, std::string const& category) {
    std::vector<std::string> out;
    // The category goes into the pattern as it is, so it must hold no characters special to a
    // regular expression. The match covers the whole line, and the group takes what follows the
    // level.
    std::regex const line(R"(.*\[)" + category + R"(\] \[WARNING\] (.*))");
    for (auto const& l : lines_of(log.text()))
        if (std::smatch m; std::regex_match(l, m, line))
            out.push_back(m[1]);
    return out;
}

TEST(LimitedLog, BurstIsTheFirstLineAtOnceThenTheWriterTellsTheCount) {
    LogCapture log;
    lg::category c("limited_burst");
    // All 500 lines are one kind, since only the number differs: the first is written and the
    // other 499 are held.
    for (int i = 1; i <= 500; ++i)
        lg::limited(c, lg::WARNING, "m: drop ", i);
    // This must be read before the second is over, or the line with the count could already be
    // there.
    EXPECT_EQ(warnings(log, "limited_burst"), std::vector<std::string>{"m: drop 1"});
    // The test logs nothing more and does not call release_held, so the second line has to come
    // out by itself once the second ends.
    ASSERT_TRUE(wait_for([&] { return warnings(log, "limited_burst").size() == 2; }));
    EXPECT_EQ(warnings(log, "limited_burst")[1], "m: drop 500 (499 times in the last second)");
}

TEST(LimitedLog, ReleaseHeldTellsEveryCountAtOnce) {
    LogCapture log;
    lg::category c("limited_release");
    // Two kinds alternate, and each must keep its own count and its own latest line: of three
    // lines one is written and two are held.
    for (int i = 1; i <= 3; ++i) {
        lg::limited(c, lg::WARNING, "first ", i);
        lg::limited(c, lg::WARNING, "second: ", i);
    }
    // Does not wait for the second to end, though the text of the count is the same as after a
    // full one.
    lg::release_held();
    EXPECT_EQ(warnings(log, "limited_release"),
              (std::vector<std::string>{"first 1", "second: 1", "first 3 (2 times in the last second)",
                                        "second: 3 (2 times in the last second)"}));
}

TEST(LimitedLog, ALineKindGivenMakesLinesOfOtherTextsOneKind) {
    LogCapture log;
    lg::category c("limited_kind");
    // By their texts the first two lines would be two kinds, as they differ in a word and not in a
    // number. The kind given takes the place of the one made from the text.
    lg::limited(c, lg::WARNING, lg::LineKind{"w lacks a"}, "w lacks a (the slice holds v)");
    lg::limited(c, lg::WARNING, lg::LineKind{"w lacks a"}, "w lacks a (the slice holds v, s)");
    lg::limited(c, lg::WARNING, lg::LineKind{"w lacks b"}, "w lacks b (the slice holds v)");
    // Only the first kind has a line held; the second was written once and so adds nothing here.
    lg::release_held();
    EXPECT_EQ(warnings(log, "limited_kind"),
              (std::vector<std::string>{"w lacks a (the slice holds v)", "w lacks b (the slice holds v)",
                                        "w lacks a (the slice holds v, s) (1 times in the last second)"}));
}

TEST(LimitedLog, LinesOfALevelTheCategoryRefusesAreNeitherWrittenNorCounted) {
    LogCapture log;
    lg::category c("limited_level");
    lg::adjust_category("limited_level", lg::ERROR);
    // Two refused lines, because one alone would not show a wrong count: if they reached the
    // limiter, the second would be held and release_held below would write it with a count.
    lg::limited(c, lg::WARNING, "hidden");
    lg::limited(c, lg::WARNING, "hidden");
    lg::adjust_category("limited_level", lg::WARNING);
    lg::limited(c, lg::WARNING, "shown");
    lg::release_held();
    EXPECT_EQ(warnings(log, "limited_level"), std::vector<std::string>{"shown"});
}

}  // namespace
