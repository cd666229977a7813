/*
 * Drives HlsControl, which hands a bundle on while its end lies within a threshold of the current
 * time, before or after, and otherwise ends the process with code 1. The clock is passed in as a
 * function, so distances are exact to the millisecond. The factory reads the threshold in seconds
 * and the module keeps it in milliseconds.
 */
#include <gtest/gtest.h>

#include "hls_test_helpers.hpp"
#include "tessaline/hlscontrol.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

constexpr int64_t now_ms = 1700000010000;

int64_t fixed_clock() {
    return now_ms;
}

// A bundle whose end lies behind_ms before the fixed clock.
boost::intrusive_ptr<cmd::HlsBundle> ending_behind(int64_t behind_ms) {
    // With 4000 the bundle starts at now - 8000 and ends at now - 4000; a negative distance puts
    // the end in the future.
    return make_bundle(now_ms - 4000 - behind_ms, 4000, {});
}

}  // namespace

TEST(HlsControl, SegmentsWithinTheThresholdPassUnchanged) {
    FilterHarness<tl::HlsControl> h(4, fixed_clock);
    std::vector<boost::intrusive_ptr<cmd::HlsBundle>> in;
    // Both bounds belong to the allowed range: 4000 and -4000 pass a threshold of 4 s.
    for (int64_t behind : {4000, -4000, 0, 1234})
        in.push_back(ending_behind(behind));
    for (auto const& b : in)
        h.feed(b);
    ASSERT_TRUE(h.emitted.wait_for(in.size()));
    auto const out = h.emitted.messages();
    // Comparing pointers shows that the same objects come out, in order.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(out[i].get(), in[i].get());
}

TEST(HlsControl, ASegmentBeyondTheThresholdEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int seconds;
        int64_t behind;
        char const* line;
    };
    Case const cases[] = {{4, 4001, "HlsBunlde 4001 ms away from current time 1700000010000"},
                          {4, -4001, "HlsBunlde -4001 ms away from current time 1700000010000"},
                          {0, 1, "HlsBunlde 1 ms away from current time 1700000010000"}};
    for (auto const& c : cases) {
        tl::HlsControl control(c.seconds, fixed_clock);
        auto const bundle = ending_behind(c.behind);
        EXPECT_EXIT(control.handler(bundle.get()), ::testing::ExitedWithCode(1), c.line);
    }
}

TEST(HlsControl, TheFactoryPrefersTresholdThenThreshold) {
    struct Case {
        char const* info;
        int64_t ms;
    };
    // The key "treshold" wins when both are given, and 4 s holds when neither is. 3000000 s makes
    // 3000000000 ms, which needs 64 bits.
    Case const cases[] = {{"", 4000},
                          {"treshold 10\nthreshold 2", 10000},
                          {"threshold 2", 2000},
                          {"treshold 0", 0},
                          {"treshold 3000000", 3000000000}};
    for (auto const& c : cases) {
        auto control = boost::dynamic_pointer_cast<tl::HlsControl>(make_module(fa::create_HlsControl, c.info));
        ASSERT_TRUE(control);
        EXPECT_EQ(control->treshold_ms(), c.ms) << c.info;
    }
    // A malformed "treshold" throws even beside a good "threshold"; there is no falling back.
    for (char const* bad : {"treshold ten\nthreshold 2", "threshold 2s", "treshold -1"})
        EXPECT_THROW(make_module(fa::create_HlsControl, bad), fa::BadKey) << bad;
}
