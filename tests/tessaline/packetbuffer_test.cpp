/*
 * Checks a buffer that holds media packets back for a number of milliseconds while other messages
 * go straight through. Most tests feed messages into a harness around the filter and compare what
 * comes out by identity, order and elapsed time. A held packet leaves when its time is up, when
 * its stream or the job ends, or when the byte budget is exceeded and the buffer waits for it. The
 * last test goes through the factory and its configuration text instead.
 */
#include "tessaline/packetbuffer.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

using BufferHarness = FilterHarness<tl::PacketBuffer>;

// Compares pointers, so only the very message that was fed in counts, not an equal copy.
bool holds(std::vector<MessagePtr> const& msgs, MessagePtr const& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
}

TEST(PacketBuffer, WithoutDelayPacketsLeaveInArrivalOrderAfterTheirDescription) {
    BufferHarness h(0);
    auto const v = raw_video_stream("v");
    auto const a = raw_audio_stream("a");
    h.feed(v);
    std::vector<MessagePtr> in{make_packet(v, 0), make_packet(a, 0), make_packet(v, 3600), make_packet(a, 1920)};
    for (auto const& m : in)
        h.feed(m);
    // Five messages went in; the sixth is the audio description that the buffer adds before in[1].
    ASSERT_TRUE(h.emitted.wait_for(6));
    auto const msgs = h.emitted.messages();
    EXPECT_EQ(msgs[0], MessagePtr(v));
    EXPECT_EQ(msgs[1], in[0]);
    // The audio stream was never described: its description goes first.
    EXPECT_EQ(msgs[2], MessagePtr(a));
    EXPECT_EQ(std::vector(msgs.begin() + 3, msgs.end()), std::vector(in.begin() + 1, in.end()));
}

TEST(PacketBuffer, HeldPacketsLeaveWhenDueEvenWithoutLaterPackets) {
    BufferHarness h(150);
    auto const v = raw_video_stream("v");
    h.feed(v);
    // Taken before the packet is fed, so the measured time can't come out shorter than the hold.
    auto const start = std::chrono::steady_clock::now();
    auto const held = make_packet(v, 0);
    h.feed(held);
    auto const cue = make_channel("other message");
    h.feed(cue);
    ASSERT_TRUE(h.emitted.wait_for(2));
    EXPECT_EQ(h.emitted.messages()[1], MessagePtr(cue)) << "other messages overtake held packets";
    ASSERT_TRUE(run_loop_until([&] { return h.emitted.messages().size() == 3; }));
    EXPECT_EQ(h.emitted.messages()[2], MessagePtr(held));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(PacketBuffer, TheEndOfAStreamAndOfTheJobReleaseWhatIsHeld) {
    // Ten minutes, so no packet falls due while the test runs and only the end messages release
    // anything.
    BufferHarness h(600000);
    auto const v = raw_video_stream("v");
    auto const a = raw_audio_stream("a");
    h.feed(v);
    h.feed(a);
    auto const video = make_packet(v, 0);
    auto const audio = make_packet(a, 0);
    h.feed(video);
    h.feed(audio);
    MessagePtr const end(new cmd::EndOfStream(v.get()));
    h.feed(end);
    // Two descriptions, the video packet and its end. The audio packet is still held, because the
    // end of another stream doesn't free it.
    ASSERT_TRUE(h.emitted.wait_for(4));
    auto msgs = h.emitted.messages();
    EXPECT_EQ(msgs[2], MessagePtr(video));
    EXPECT_EQ(msgs[3], end);
    EXPECT_FALSE(holds(msgs, audio));
    MessagePtr const stop(new cmd::StopAll);
    h.feed(stop);
    ASSERT_TRUE(h.emitted.wait_for(6));
    msgs = h.emitted.messages();
    EXPECT_EQ(msgs[4], MessagePtr(audio));
    EXPECT_EQ(msgs[5], stop);
}

TEST(PacketBuffer, OverItsBudgetItWaitsForTheEarliestPacketInsteadOfHoldingMore) {
    BufferHarness h(300);
    h.filter->set_queue_bytes(1000);
    auto const v = raw_video_stream("v");
    h.feed(v);
    auto const start = std::chrono::steady_clock::now();
    for (cmd::ts_type t = 0; t < 3; ++t)
        h.feed(make_packet(v, t, 4000));
    // Each packet alone is over the budget: each leaves when due, without the event loop.
    ASSERT_TRUE(h.emitted.wait_for(4));
    // Three packets waited for one after another, 300 ms each; held side by side they would all be
    // out after about 300.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(dts_list(h.emitted.messages()), (std::vector<cmd::ts_type>{0, 1, 2}));
}

TEST(PacketBuffer, TheFactoryCutsFractionsAndRefusesBadDurations) {
    EXPECT_TRUE(tl::flowassembler::create_PacketBuffer(ModuleParams("").ctx));
    EXPECT_TRUE(tl::flowassembler::create_PacketBuffer(ModuleParams("duration 1500.9").ctx));
    for (char const* bad : {"duration 5s", "duration -1", "duration abc"})
        EXPECT_THROW(tl::flowassembler::create_PacketBuffer(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
