/*
 * Checks a filter that adds a separate offset to the timestamps of each kind of packet, first
 * through HTTP requests, then with packets. Both halves use one filter, so the offsets left by the
 * requests decide the dts expected afterwards.
 */
#include "tessaline/testshift.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

TEST(TestShift, OffsetsAddedOverHttpShiftEachKindOfPacket) {
    FilterHarness<tl::TestShift> h;
    h.filter->set_name("shift");
    // The rows run in order on one running total per kind: v is added twice, 100 + 100 = 200. The
    // largest 64-bit value is refused because 200 more would overflow, and a refused request
    // leaves v at 200.
    expect_answers(
        h.filter,
        {
            {"setshift?v=100", "GET", 200, "OK\n"},
            {"setshift?v=100&a=-7", "GET", 200, "OK\n"},
            {"getshift", "GET", 200, "v = 200, a = -7, s = 0, d = 0"},
            {"setshift?v=abc", "GET", 400, "v, a, s or d must be a whole number that keeps its shift in range\n"},
            {"setshift?v=+5", "GET", 400, "v, a, s or d must be a whole number that keeps its shift in range\n"},
            {"setshift?v=99999999999999999999", "GET", 400,
             "v, a, s or d must be a whole number that keeps its shift in range\n"},
            {"setshift?v=9223372036854775807", "GET", 400,
             "v, a, s or d must be a whole number that keeps its shift in range\n"},
            {"setshift?d=1&a=x", "GET", 200, "OK\n"},
            {"getshift", "POST", 404, nullptr},
            {"other", "GET", 404, nullptr},
            {"getshift", "GET", 200, "v = 200, a = -7, s = 0, d = 1"},
        });
    auto const v = raw_video_stream("v");
    auto const a = raw_audio_stream("a");
    auto const d = new cmd::DataStreamInfoImpl(make_channel(), "d", "", 0, {1, 90000}, "", {}, nullptr);
    // 1000 becomes 1200, 993 and 1001 by the offsets 200, -7 and 1; a packet without timestamp
    // must stay so, not become AV_NOPTS_VALUE + 200.
    std::vector<boost::intrusive_ptr<cmd::MediaPacketImpl>> const in{make_packet(v, 1000, 4, true, 3600),
                                                                     make_packet(a, 1000), make_packet(d, 1000),
                                                                     make_packet(v, AV_NOPTS_VALUE)};
    for (auto const& p : in)
        h.feed(p);
    ASSERT_TRUE(h.emitted.wait_for(in.size()));
    auto const out = packets_of(h.emitted.messages());
    EXPECT_EQ(dts_list(h.emitted.messages()), (std::vector<cmd::ts_type>{1200, 993, 1001, AV_NOPTS_VALUE}));
    for (size_t i = 0; i < in.size(); ++i) {
        // Each packet leaves as a new object; with pts_offset kept, its pts moves along with its
        // dts.
        EXPECT_NE(out[i].get(), in[i].get());
        EXPECT_EQ(out[i]->data(), in[i]->data());
        EXPECT_EQ(out[i]->pts_offset(), in[i]->pts_offset());
        EXPECT_EQ(out[i]->is_keyframe(), in[i]->is_keyframe());
        EXPECT_EQ(out[i]->stream(), in[i]->stream());
    }
}

}  // namespace
