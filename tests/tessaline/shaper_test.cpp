#include "tessaline/shaper.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

using Clock = std::chrono::steady_clock;

// The Shaper handles every message on the thread that sends it: a feed returns once the
// message has left.
struct Paced {
    Paced() { h.filter->set_name("shaper"); }

    // Seconds the feeding of the packets took.
    double feed(std::vector<MessagePtr> const& in) {
        auto const start = Clock::now();
        for (auto const& m : in)
            h.feed(m);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    FilterHarness<tl::Shaper> h;
    boost::intrusive_ptr<cmd::StreamInfo const> v = raw_video_stream("v");
    boost::intrusive_ptr<cmd::StreamInfo const> a = raw_audio_stream("a");
};

TEST(Shaper, PacketsLeaveNoFasterThanTheirMediaTimeAfterTheFirstVideoPacket) {
    Paced p;
    std::vector<MessagePtr> in{p.v, make_packet(p.a, 900000)};
    for (cmd::ts_type t = 0; t <= 9 * 3600; t += 3600)
        in.push_back(make_packet(p.v, 90000 + t));
    // Ten pictures of 25 fps: the last leaves 0.36 s after the first.
    EXPECT_GE(p.feed(in), 0.36);
    EXPECT_EQ(p.h.emitted.messages(), in);
}

TEST(Shaper, NothingIsPacedBeforeAVideoReferenceNorPacketsBehindTheClock) {
    Paced p;
    std::vector<MessagePtr> audio_only;
    for (cmd::ts_type t = 0; t < 90000 * 3600; t += 90000 * 60)
        audio_only.push_back(make_packet(p.a, t));
    // An hour of audio, then a video packet without timestamp and one from the past.
    audio_only.push_back(make_packet(p.v, AV_NOPTS_VALUE));
    EXPECT_LT(p.feed(audio_only), 5);
    p.feed({make_packet(p.v, 900000)});
    EXPECT_LT(p.feed({make_packet(p.a, 0), make_packet(p.v, 0)}), 5);
    EXPECT_EQ(p.h.emitted.messages().size(), audio_only.size() + 3);
}

TEST(Shaper, AJumpInTimestampsTiesTheClockAnewInsteadOfHoldingTheProducers) {
    Paced p;
    p.feed({make_packet(p.v, 0)});
    // An hour ahead: the producer is not held for it, and the pacing goes on from there.
    auto const took = p.feed({make_packet(p.v, 90000 * 3600), make_packet(p.v, 90000 * 3600 + 18000)});
    EXPECT_LT(took, tl::Shaper::max_sleep_sec);
    EXPECT_GE(took, 0.2);
}

TEST(Shaper, AMessageReachingItTwiceIsHandledOnce) {
    Paced p;
    auto const pkt = make_packet(p.v, 0);
    p.feed({pkt, pkt, p.v, p.v});
    EXPECT_EQ(p.h.emitted.messages().size(), 2u);
}

}  // namespace
