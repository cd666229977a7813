#include "tessaline/testmanglestream.hpp"

#include <numeric>

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

// Feeds packets with dts 0 .. n-1, then as many more as push all of them out of the
// window even after a swap; the dts of the first n that left, once the job's stop has passed after them.
std::vector<cmd::ts_type> mangled(double drop, double shuffle, int queue, int n) {
    FilterHarness<tl::TestMangleStream> h(drop, shuffle, queue);
    auto const v = raw_video_stream("v");
    for (int i = 0; i < n + 2 * std::max(queue, 0) + 2; ++i)
        h.feed(make_packet(v, i));
    MessagePtr const stop(new cmd::StopAll);
    h.feed(stop);
    EXPECT_TRUE(eventually([&] {
        auto const msgs = h.emitted.messages();
        return !msgs.empty() && msgs.back() == stop;
    }));
    std::vector<cmd::ts_type> out;
    for (auto t : dts_list(h.emitted.messages()))
        if (t < n)
            out.push_back(t);
    return out;
}

TEST(TestMangleStream, PacketsLeaveThroughAWindowSwappedOrDroppedAtRandom) {
    std::vector<cmd::ts_type> all(200);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(mangled(0, 0, 10, 200), all) << "no chances: the order is kept";
    EXPECT_EQ(mangled(0, 0, 0, 200), all) << "no window: each packet leaves on arrival";
    EXPECT_TRUE(mangled(1.0, 0, 10, 200).empty());
    auto shuffled = mangled(0, 1.0, 10, 200);
    EXPECT_NE(shuffled, all);
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, all) << "a swap loses nothing";
}

TEST(TestMangleStream, TheWindowFillsBeforeAnythingLeavesAndOtherMessagesAreDropped) {
    FilterHarness<tl::TestMangleStream> h(0, 0, 3);
    auto const v = raw_video_stream("v");
    h.feed(v);
    for (int i = 0; i < 4; ++i)
        h.feed(make_packet(v, i));
    ASSERT_TRUE(h.emitted.wait_for(1));
    MessagePtr const stop(new cmd::StopAll);
    h.feed(stop);
    ASSERT_TRUE(h.emitted.wait_for(2));
    auto const msgs = h.emitted.messages();
    EXPECT_EQ(dts_list(msgs), std::vector<cmd::ts_type>{0});
    EXPECT_EQ(msgs.back(), stop);
    EXPECT_EQ(msgs.size(), 2u);
}

}  // namespace
