/*
 * Feeds timestamped packets to LegacyOrderPacket and checks which ones come out, in what order,
 * with what timestamps and with what log lines. A stream first goes through learning of its dts
 * step and then through filling of a sorting buffer, so most tests call start or feed ten seconds
 * before the situation they are about. From then on they send late, stale, jumping or foreign
 * packets and compare the whole output, which makes the packets let out by the start part of each
 * expected count. Situations that end the process run in death tests.
 */
#include "tessaline/_orderpacket.hpp"
#include "tessaline/modulekeys.hpp"

#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::LegacyOrderPacket;

// At 90 kHz this is 40 ms, or 25 packets a second, so the default region of 1000 ms holds 25
// packets.
constexpr cmd::ts_type frame = 3600;

// The default timeout of 60000 ms is long enough that a waiting stream does not end the process in
// the tests that use this harness.
struct Ordering : FilterHarness<LegacyOrderPacket> {
    explicit Ordering(int64_t region = 1000, int64_t timeout_ms = 60000)
        : FilterHarness<LegacyOrderPacket>(region, timeout_ms) {}

    // 100 packets teach the step, 25 more fill the sorting buffer, the next starts the
    // output: the stream passes from its 101st packet on.
    void start(StreamPtr const& s) { feed_dts(*this, s, steps(0, frame, 126)); }

    LogCapture log;
    LogLevel level{"orderpacket", utility::logger::VERBOSE};
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

TEST(LegacyOrderPacket, LearningConsumesTheFirstHundredPackets) {
    // Among the 99 differences of the first 100 packets, 2089 occurs 50 times and 2090 49 times,
    // so the narrow majority must win. The gap is a tenth of the step, rounded down: 208 for 2089
    // and 360 for 3600. The likelihood is taken over 100 packets, which is why even the regular
    // stream reaches 99% and not 100%.
    std::vector<cmd::ts_type> alternating{0};
    for (int i = 1; i < 150; ++i)
        alternating.push_back(alternating.back() + (i % 2 ? 2089 : 2090));
    struct Case {
        char const* what;
        std::vector<cmd::ts_type> in;
        size_t first_out;  // index of the first packet that comes out
        char const* line;
    } const cases[] = {
        {"regular", steps(0, frame, 126), 100, "video: step_dts=3600 acceptable_gap = 360 likelihood=99%"},
        {"alternating", alternating, 100, "video: step_dts=2089 acceptable_gap = 208 likelihood=50%"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Ordering o;
        auto v = make_video(o.channel);
        // In the regular case 100 packets are learnt from and 25 are buffered, so nothing may come
        // out yet; the single packet left over then releases indexes 100 to 125.
        feed_dts(o, v, std::vector<cmd::ts_type>(c.in.begin(), c.in.begin() + 125));
        EXPECT_TRUE(packets(o.emitted).empty());
        feed_dts(o, v, std::vector<cmd::ts_type>(c.in.begin() + 125, c.in.end()));
        EXPECT_EQ(dts_of(o.emitted, "video"), std::vector<cmd::ts_type>(c.in.begin() + c.first_out, c.in.end()));
        EXPECT_TRUE(o.log.contains(c.line)) << o.log.text();
        EXPECT_TRUE(o.log.contains("success synchronizing of streams"));
    }
}

TEST(LegacyOrderPacket, EqualTimestampsTeachNoStep) {
    Ordering o;
    auto v = make_video(o.channel);
    // All 99 differences are zero, so this round of learning yields no step. The start that
    // follows has to teach it from scratch, and its timestamps may begin at 0 although 5000 was
    // seen before.
    feed_dts(o, v, std::vector<cmd::ts_type>(100, 5000));
    EXPECT_TRUE(o.log.contains("video: no dts step in the first packets, learning again"));
    o.start(v);
    EXPECT_EQ(dts_of(o.emitted, "video"), steps(100 * frame, frame, 26));
}

TEST(LegacyOrderPacket, PacketsOutOfPlaceComeOutInOrder) {
    Ordering o;
    auto v = make_video(o.channel);
    o.start(v);
    cmd::ts_type const n = 126 * frame;
    // The packet two frames ahead arrives before the one it should follow. Output must be sorted
    // and complete: 26 packets from the start plus these 4.
    feed_dts(o, v, {n, n + 2 * frame, n + frame, n + 3 * frame});
    EXPECT_EQ(dts_of(o.emitted, "video"), steps(100 * frame, frame, 30));
    EXPECT_EQ(o.log.text().find(" drop"), std::string::npos);
}

TEST(LegacyOrderPacket, StalePacketsInTheBufferAreDroppedAndCounted) {
    Ordering o;
    auto v = make_video(o.channel);
    o.start(v);
    cmd::ts_type const n = 126 * frame;
    // An old packet waits in the buffer until the next in-place packet finds it stale.
    feed_dts(o, v, {n - 10 * frame, n});
    EXPECT_EQ(dts_of(o.emitted, "video"), steps(100 * frame, frame, 27));
    EXPECT_TRUE(o.log.contains("drop 1 pkt of stream:video"));
}

// Both tracks restart at 0 and must go on where they left off. The ten seconds before end at 249 *
// 3600 = 896400 for video and 499 * 1800 = 898200 for audio; adding one step to either gives
// 900000, the shift both share.
TEST(LegacyOrderPacket, AllStreamsJumpingBackContinueAfterTheLatestOutput) {
    Ordering o;
    TenSeconds const pre(o, o.channel);
    auto const& v = pre.video;
    auto const& a = pre.audio;
    feed_tracks(o, {{v, 0, frame, 30}, {a, 0, 1800, 60}});
    // A cue of the new timeline leaves with the video's new shift.
    auto d = make_scte_stream(o.channel);
    o.feed(data_packet(d, splice_insert(95000 + 90000), 95000));
    // The cue at 95000 is held until the video gets past it; this packet, at 108000, carries the
    // video beyond that point.
    feed_dts(o, v, {30 * frame});
    auto cues = packets(o.emitted);
    std::erase_if(cues, [&](auto const& p) { return p->stream() != d; });
    ASSERT_EQ(cues.size(), 1u);
    // Both the packet time and the splice time inside the section are shifted: 95000 + 900000 =
    // 995000 and 185000 + 900000 = 1085000.
    EXPECT_EQ(cues[0]->dts(), 995000);
    EXPECT_EQ(splice_pts(section_in(cues[0]->data())), 1085000u);
    std::vector<cmd::ts_type> video = joined(steps(100 * frame, frame, 150), steps(900000, frame, 31));
    std::vector<cmd::ts_type> audio = joined(steps(100 * 1800, 1800, 400), steps(900000, 1800, 60));
    EXPECT_EQ(dts_of(o.emitted, "video"), video);
    EXPECT_EQ(dts_of(o.emitted, "audio"), audio);
    expect_logged(o.log,
                  {" request on sync from stream:video dts():0 last_pass_dts:896400 delta_ts:-896400 step_dts:3600",
                   "jump down shift=900000 of stream:video last_pass_dts:896400 current_dts:0",
                   "jump down shift=900000 of stream:audio last_pass_dts:898200 current_dts:0"});
}

// Only the video goes back to 0 while the audio runs on from 900000. The video must stay at its
// 150 packets, since a shift needs the other streams to jump as well, and the audio must not be
// held up: 400 + 60 = 460 packets.
TEST(LegacyOrderPacket, StreamThatJumpsAloneWaitsForTheOthers) {
    Ordering o;
    TenSeconds const pre(o, o.channel);
    auto const& v = pre.video;
    auto const& a = pre.audio;
    feed_tracks(o, {{v, 0, frame, 30}, {a, 900000, 1800, 60}});
    EXPECT_EQ(dts_of(o.emitted, "video"), steps(100 * frame, frame, 150));
    EXPECT_EQ(dts_of(o.emitted, "audio"), steps(100 * 1800, 1800, 460));
}

TEST(LegacyOrderPacket, SmallForwardJumpPassesAsItComes) {
    Ordering o;
    auto v = make_video(o.channel);
    o.start(v);
    // The distance from the last output, 125 * 3600 = 450000, is 59 s plus one frame, or 5313600
    // ticks, just below the limit of 5400000. The timestamps then come out unshifted.
    cmd::ts_type const jumped = 126 * frame + 59 * 90000;
    feed_dts(o, v, steps(jumped, frame, 27));
    auto out = dts_of(o.emitted, "video");
    EXPECT_EQ(out.back(), jumped + 26 * frame);
    EXPECT_EQ(out.size(), 26u + 27);
}

// The first packet after the jump is at 453600 + 5400000 = 5853600, which is 5403600 past the last
// output and so just over the limit.
TEST(LegacyOrderPacketDeathTest, ForwardJumpOfAMinuteEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr, so the log is reopened there. The sleep
    // keeps the child alive while the filter handles the packets; if the filter does not end the
    // process by then, the statement returns and the test fails.
    EXPECT_EXIT(
        {
            utility::logger::reopen("/dev/stderr");
            FilterHarness<LegacyOrderPacket> o(1000, 60000);
            auto v = make_video(make_channel());
            for (int i = 0; i < 126; ++i)
                o.feed(make_packet(v, i * frame));
            for (int i = 0; i < 27; ++i)
                o.feed(make_packet(v, 126 * frame + 60 * 90000 + i * frame));
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1),
        "jump up more treshold=5400000 for stream:video last_pass_dts:450000 current_dts:5853600");
}

TEST(LegacyOrderPacketDeathTest, WaitingStreamEndsTheProcessWhenItsQueueOutgrowsTheTimeout) {
    // Three seconds of timeout are 75 video packets.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            utility::logger::reopen("/dev/stderr");
            FilterHarness<LegacyOrderPacket> o(1000, 3000);
            auto c = make_channel();
            auto v = make_video(c);
            auto a = make_audio_tb(c, "audio", {1, 90000});
            for (int i = 0; i < 250; ++i) {
                o.feed(make_packet(v, i * frame));
                o.feed(make_packet(a, 2 * i * 1800));
                o.feed(make_packet(a, (2 * i + 1) * 1800));
            }
            for (int i = 0; i < 120; ++i) {
                // The video restarts at 0 while the audio goes on at 900000, so the video waits
                // for a jump that does not come. Its 120 packets are more than the 75 allowed.
                o.feed(make_packet(v, i * frame));
                o.feed(make_packet(a, 900000 + 2 * i * 1800));
                o.feed(make_packet(a, 900000 + (2 * i + 1) * 1800));
            }
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1), "size_queue more then 75");
}

TEST(LegacyOrderPacket, TimeBaseChangeAfterLearningDropsThePackets) {
    Ordering o;
    auto v = make_video(o.channel);
    o.start(v);
    // 5100 ms lies shortly after the last packet, which is at 5000 ms, so it is the changed time
    // base and not the position that gets the packet dropped.
    feed_dts(o, make_video(o.channel, "video", {1, 1000}), {5100});
    EXPECT_EQ(dts_of(o.emitted, "video").size(), 26u);
    EXPECT_TRUE(o.log.contains("tb input stream video not equal base"));
}

TEST(LegacyOrderPacket, OtherStreamsAreReleasedAsTheVideoPassesThem) {
    Ordering o;
    auto v = make_video(o.channel);
    auto s = make_subtitle(o.channel, "sub", {1, 1000});
    auto d = make_scte_stream(o.channel);
    auto id3 = make_data_stream(o.channel);
    o.start(v);
    cmd::ts_type const at = 130 * frame;
    // The subtitle counts in milliseconds: 468000 / 90 = 5200. It is released at the right moment
    // only if times are compared across time bases.
    o.feed(make_packet(s, at / 90));
    o.feed(data_packet(d, splice_insert(at + 90000), at - 3));
    o.feed(data_packet(id3, {1, 2, 3}, at - 2));
    Bytes broken = splice_insert(1);
    // The section ends with its CRC, so flipping one bit of the last byte makes decoding fail; the
    // cue is then logged and missing from the output.
    broken.back() ^= 1;
    o.feed(data_packet(d, broken, at - 1));
    // These four packets end at frame 129, one short of the time the subtitle waits for.
    feed_dts(o, v, steps(126 * frame, frame, 4));
    EXPECT_TRUE(dts_of(o.emitted, "sub").empty());
    feed_dts(o, v, {at});
    EXPECT_EQ(dts_of(o.emitted, "sub"), (std::vector<cmd::ts_type>{at / 90}));
    EXPECT_EQ(dts_of(o.emitted, "scte"), (std::vector<cmd::ts_type>{at - 3}));
    EXPECT_EQ(dts_of(o.emitted, "id3"), (std::vector<cmd::ts_type>{at - 2}));
    EXPECT_TRUE(o.log.contains("SCTE-35 decode: "));
    // A held packet older than the last one released is dropped.
    o.feed(make_packet(s, at / 90 - 1));
    feed_dts(o, v, {at + frame});
    EXPECT_EQ(dts_of(o.emitted, "sub").size(), 1u);
}

TEST(LegacyOrderPacket, CuesAndDescriptionsPassAtOnce) {
    Ordering o;
    auto v = make_video(o.channel);
    boost::intrusive_ptr<cmd::Cue> cue(new cmd::CutCue(v, 100, true));
    o.feed(v);
    o.feed(cue);
    // The stream description and the cue come out in the order fed although no step has been
    // learnt yet; a negative dts is logged.
    o.feed(make_packet(v, -5));
    ASSERT_TRUE(drained(o));
    auto msgs = o.emitted.messages();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], o.channel);
    EXPECT_EQ(msgs[1], v);
    EXPECT_EQ(msgs[2], cue);
    EXPECT_TRUE(o.log.contains("pkt->dts()= -5 less 0"));
}

TEST(LegacyOrderPacket, PacketsWaitingForAVideoAreBounded) {
    Ordering o;
    auto s = make_subtitle(o.channel);
    // The bound is inclusive, so the loop feeds one packet more than the limit and the oldest has
    // to go.
    for (int i = 0; i <= static_cast<int>(LegacyOrderPacket::held_limit); ++i)
        o.feed(make_packet(s, i));
    ASSERT_TRUE(drained(o));
    EXPECT_TRUE(o.log.contains("more than 10000 packets of other streams wait for the video, the oldest is dropped"));
}

TEST(LegacyOrderPacketFactory, ReadsItsKeys) {
    // "region" decides how many packets after learning fill the sorting buffer.
    struct Case {
        char const* region;
        int buffered;
    } const cases[] = {{nullptr, 25}, {"2000", 50}};
    // Without a region the filter buffers 25 packets of 40 ms, as it does for 1000 ms; a region of
    // 2000 ms doubles that. The packet after the last buffered one releases them together with
    // itself, hence the buffered count plus one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.region ? c.region : "none");
        boost::property_tree::ptree params;
        if (c.region)
            params.put("region", c.region);
        Emitted e;  // outlives the filter
        auto f = tl::flowassembler::create__OrderPacket(context_of(params));
        ASSERT_TRUE(boost::dynamic_pointer_cast<LegacyOrderPacket>(f));
        e.connect_to(*f);
        auto v = make_video(make_channel());
        for (int i = 0; i < 100 + c.buffered; ++i)
            f->process(make_packet(v, i * frame));
        // Output is awaited before it is found empty, otherwise the check could pass just because
        // the filter had not got that far.
        ASSERT_TRUE(drained(*f, e));
        EXPECT_TRUE(dts_of(e, "video").empty());
        f->process(make_packet(v, (100 + c.buffered) * frame));
        ASSERT_TRUE(drained(*f, e));
        EXPECT_EQ(dts_of(e, "video").size(), static_cast<size_t>(c.buffered) + 1);
    }
    boost::property_tree::ptree bad;
    bad.put("region", "x");
    EXPECT_THROW(tl::flowassembler::create__OrderPacket(context_of(bad)), tl::flowassembler::BadKey);
}

}  // namespace
}  // namespace tessaline_test
