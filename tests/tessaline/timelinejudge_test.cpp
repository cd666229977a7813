#include "tessaline/timelinejudge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_harness.hpp"

namespace tessaline_test {
namespace {

using tl::TimelineJudge;
using Verdict = TimelineJudge::Verdict;

constexpr int64_t second = 1000000;

// One message to judge: its time, the last one kept on the timeline, the wall clock, and
// what the judge says: the verdict, how many held messages go before it, how many it drops.
struct Step {
    int64_t at_us;
    int64_t last_us;
    int64_t now_us;
    Verdict verdict;
    size_t before = 0;
    size_t dropped = 0;
};

struct Case {
    std::string what;
    std::vector<Step> steps;
};

// Times 40 ms apart from first, each the one before it kept, all at wall clock 0.
std::vector<Step> pictures(int64_t first, int64_t last_kept, int count, Verdict verdict) {
    std::vector<Step> out;
    for (int i = 0; i < count; ++i)
        out.push_back({first + i * 40000, last_kept, 0, verdict});
    return out;
}

std::vector<Step> operator+(std::vector<Step> a, std::vector<Step> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TimelineJudge, HoldsWhatIsFarAheadUntilWhatFollowsTellsAGlitchFromAStep) {
    std::vector<Case> const cases{
        {"the stream going on, a lost second included",
         {{40000, 0, 0, Verdict::on_line}, {1040000, 40000, 0, Verdict::on_line}}},
        {"behind is the module's to judge", {{-1000 * second, 0, 0, Verdict::on_line}}},
        {"one time 1000 s ahead is put back before the next on the timeline",
         {{1000 * second, 0, 0, Verdict::held}, {80000, 40000, 0, Verdict::on_line, 1}}},
        {"times far ahead that agree on no timeline are put back as well",
         {{1000 * second, 0, 0, Verdict::held},
          {-500 * second, 0, 0, Verdict::on_line, 1},
          {2000 * second, 0, 0, Verdict::held},
          {5000 * second, 0, 0, Verdict::held},
          {40000, 0, 0, Verdict::on_line, 2}}},
        // 25 times 40 ms apart span 0.96 s; the 26th makes the second.
        {"a second of a new timeline is a step, what it held on it first",
         pictures(1000 * second, 0, 25, Verdict::held) + std::vector<Step>{{1001 * second, 0, 0, Verdict::step, 25}}},
        {"strays before the new timeline are dropped at the step",
         std::vector<Step>{{5000 * second, 0, 0, Verdict::held}} + pictures(1000 * second, 0, 25, Verdict::held) +
             std::vector<Step>{{1001 * second, 0, 0, Verdict::step, 25, 1}}},
        {"a step that the wall clock explains is followed at once",
         {{40000, 0, 0, Verdict::on_line}, {3 * second, 40000, 3 * second, Verdict::step}}},
        {"a longer step than the pause is held",
         {{40000, 0, 0, Verdict::on_line}, {10 * second, 40000, 3 * second, Verdict::held}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TimelineJudge judge(100);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            auto const& s = c.steps[i];
            auto const judged = judge.judge(new cmd::Stop(make_channel()), s.at_us, s.last_us, s.now_us);
            EXPECT_EQ(judged.verdict, s.verdict);
            EXPECT_EQ(judged.before.size(), s.before);
            EXPECT_EQ(judged.dropped, s.dropped);
        }
    }
}

// One time again and again spans no second: past the limit what is held is dropped.
TEST(TimelineJudge, WhatIsHeldIsCappedAndReleasedAtTheEnd) {
    TimelineJudge judge(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(judge.judge(new cmd::Stop(make_channel()), 1000 * second, 0, 0).verdict, Verdict::held);
    auto const over = judge.judge(new cmd::Stop(make_channel()), 1000 * second, 0, 0);
    EXPECT_EQ(over.verdict, Verdict::held);
    EXPECT_EQ(over.dropped, 4u);
    EXPECT_FALSE(judge.holds());
    judge.judge(new cmd::Stop(make_channel()), 1000 * second, 0, 0);
    EXPECT_TRUE(judge.holds());
    EXPECT_EQ(judge.release().size(), 1u);
    EXPECT_FALSE(judge.holds());
}

}  // namespace
}  // namespace tessaline_test
