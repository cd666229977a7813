/*
 * Checks that packets are held until a hundred are gathered and then leave together, reordered but
 * otherwise equal, while a stream description is not held.
 */
#include "tessaline/shuffler.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

TEST(Shuffler, BatchesLeaveWholeInARandomOrderWhileOtherMessagesPassAtOnce) {
    FilterHarness<tl::Shuffler> h;
    auto const v = raw_video_stream("v");
    std::vector<boost::intrusive_ptr<cmd::MediaPacketImpl>> in;
    for (int i = 0; i < 150; ++i)
        in.push_back(make_packet(v, i * 3600, 4, i % 25 == 0, 7200));
    for (int i = 0; i < 99; ++i)
        h.feed(in[i]);
    h.feed(v);
    ASSERT_TRUE(h.emitted.wait_for(1));
    EXPECT_EQ(h.emitted.messages()[0], MessagePtr(v)) << "the description overtakes the held batch";
    // The first of these completes the batch of 100; the other 50 stay held, so 101 messages are
    // out, counting the description.
    for (int i = 99; i < 150; ++i)
        h.feed(in[i]);
    ASSERT_TRUE(h.emitted.wait_for(101));
    auto const out = packets_of(h.emitted.messages());
    ASSERT_EQ(out.size(), 100u);
    std::vector<cmd::ts_type> dts;
    for (auto const& p : out) {
        dts.push_back(p->dts());
        // Input packet i has dts i * 3600, so the division finds the original whatever the order.
        auto const& orig = in[static_cast<size_t>(p->dts() / 3600)];
        EXPECT_NE(p.get(), orig.get()) << "each leaves as a new message";
        EXPECT_EQ(p->data(), orig->data());
        EXPECT_EQ(p->pts_offset(), orig->pts_offset());
        EXPECT_EQ(p->is_keyframe(), orig->is_keyframe());
        EXPECT_EQ(p->stream(), orig->stream());
    }
    EXPECT_FALSE(std::is_sorted(dts.begin(), dts.end()));
    std::sort(dts.begin(), dts.end());
    EXPECT_EQ(dts, ticks(0, 99 * 3600, 3600));
}

}  // namespace
