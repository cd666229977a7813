/*
 * Checks how OrderPacket puts packets in dts order and how it carries streams over gaps, jumps and
 * restarts. Most tests first feed 101 regular packets, from which the filter learns the step of
 * the stream, then feed a disturbance and compare the complete list of emitted dts and the log
 * line that tells which decision was taken. Video leads: subtitles, data and most cues are held
 * until it has passed their time, and take over its shift. The factory tests call process directly
 * and vary the configuration keys.
 */
#include "tessaline/orderpacket.hpp"
#include "tessaline/modulekeys.hpp"

#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::OrderPacket;

// 3600 ticks of 90 kHz are 40 ms, which makes 25 packets a second.
constexpr cmd::ts_type frame = 3600;
constexpr cmd::ts_type limit = 5400000;  // 60 s of 90 kHz: the default forward jump passed

// The filter in its harness, with its log captured. All three settings are in milliseconds, and
// the default forward_ms of 60000 corresponds to limit, as 60000 * 90 = 5400000.
struct Ordering : FilterHarness<OrderPacket> {
    explicit Ordering(int region = 1000, int timeout_ms = 60000, int forward_ms = 60000)
        : FilterHarness<OrderPacket>(region, timeout_ms, forward_ms) {}

    // Learns the step of the stream and starts it: 101 packets from 0, all passed.
    void start(StreamPtr const& s) { feed_dts(*this, s, steps(0, frame, 101)); }

    LogCapture log;
    LogLevel level{"orderpacket", utility::logger::VERBOSE};
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

// The step is the most frequent difference between neighbours, and the packets are held until it
// is known.
TEST(OrderPacket, LearnsTheStepFromTheFirstHundredPackets) {
    // Ten packets 1000 apart, then 91 packets a frame apart. The first hundred have 99
    // differences, 90 of them 3600, hence 90.9091%. The nine packets before 9000 do not fit the
    // step and are not emitted.
    std::vector<cmd::ts_type> irregular = joined(steps(0, 1000, 10), steps(9000 + frame, frame, 91));
    std::vector<cmd::ts_type> alternating{0};
    // Of the 99 differences 50 are 2089 and 49 are 2090, so 2089 wins with 50.5051%. Its neighbour
    // 2090 must still pass as regular, without a jump.
    for (int i = 1; i < 101; ++i)
        alternating.push_back(alternating.back() + (i % 2 ? 2089 : 2090));
    struct Case {
        char const* what;
        std::vector<cmd::ts_type> in;
        std::vector<cmd::ts_type> out;
        char const* line;
    } const cases[] = {
        {"regular", steps(0, frame, 101), steps(0, frame, 101), "video: ts_step=3600, frequency=100%"},
        {"irregular start", irregular, steps(9000, frame, 92), "video: ts_step=3600, frequency=90.9091%"},
        {"alternating", alternating, alternating, "video: ts_step=2089, frequency=50.5051%"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Ordering o;
        auto v = make_video(o.channel);
        // With 99 packets nothing may come out yet; the hundredth completes the learning.
        feed_dts(o, v, std::vector<cmd::ts_type>(c.in.begin(), c.in.begin() + 99));
        EXPECT_TRUE(packets(o.emitted).empty());
        feed_dts(o, v, std::vector<cmd::ts_type>(c.in.begin() + 99, c.in.end()));
        EXPECT_EQ(dts_of(o.emitted, "video"), c.out);
        EXPECT_TRUE(o.log.contains(c.line)) << o.log.text();
        EXPECT_EQ(o.log.text().find("jump"), std::string::npos);
    }
}

// A hundred equal dts give nothing but zero differences. They are discarded, and the regular
// packets that follow are learned from afresh.
TEST(OrderPacket, StepOfEqualTimestampsIsNotLearned) {
    Ordering o;
    auto v = make_video(o.channel);
    feed_dts(o, v, std::vector<cmd::ts_type>(100, 5000));
    EXPECT_TRUE(o.log.contains("video: no dts step in the first packets, learning again"));
    o.start(v);
    EXPECT_EQ(dts_of(o.emitted, "video"), steps(0, frame, 101));
}

TEST(OrderPacket, PacketsOutOfPlaceComeOutInOrder) {
    Ordering o;
    auto v = make_video(o.channel);
    o.start(v);
    cmd::ts_type const n = 100 * frame;
    // The stream stands at 360000. After 363600 comes 370800, one step ahead of the expected
    // 367200, so it is held until 367200 arrives and then follows it.
    feed_dts(o, v, {n + frame, n + 3 * frame, n + 2 * frame, n + 4 * frame});
    EXPECT_EQ(dts_of(o.emitted, "video"), steps(0, frame, 105));
    EXPECT_EQ(o.log.text().find("jump"), std::string::npos);
    EXPECT_TRUE(o.log.contains("video: unexpected packet with DTS 370800, expected 367200, diff 3600"));
}

TEST(OrderPacket, MissingPacketWaitsForARegionOfPackets) {
    // A region of 1000 ms at 25 packets a second holds 25 packets; one of them repeats.
    Ordering o;
    auto v = make_video(o.channel);
    o.start(v);
    cmd::ts_type const last = 100 * frame;
    // 363600 never comes, so everything from 367200 on is held. The repeated packet counts towards
    // the 25 that fill the region but comes out just once.
    std::vector<cmd::ts_type> late = steps(last + 2 * frame, frame, 24);
    late.insert(late.begin() + 3, late[3]);
    // 24 packets are one short of the region, so the count stays at the 101 of the start.
    feed_dts(o, v, std::vector<cmd::ts_type>(late.begin(), late.end() - 1));
    EXPECT_EQ(packets(o.emitted).size(), 101u);
    feed_dts(o, v, {late.back()});
    std::vector<cmd::ts_type> expected = joined(steps(0, frame, 101), steps(last + 2 * frame, frame, 24));
    EXPECT_EQ(dts_of(o.emitted, "video"), expected);
    EXPECT_TRUE(o.log.contains("video: small jump forward, current dts: 367200, last passed: 360000, delta: 7200"));
}

// A jump of exactly the limit still counts as small and keeps its dts, 360000 + 5400000 = 5760000.
// One tick more loses sync, and the stream goes on one step after its last output, at 363600.
TEST(OrderPacket, ForwardJumpBeyondTheLimitLosesSync) {
    struct Case {
        cmd::ts_type jump;
        char const* line;
        cmd::ts_type continues_at;  // the first packet after the jump comes out here
    } const cases[] = {
        {limit, "video: small jump forward, current dts: 5760000, last passed: 360000, delta: 5400000", 5760000},
        {limit + 1, "video: jump forward, current dts: 5760001, last passed: 360000, delta: 5400001", 363600},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.jump);
        Ordering o;
        auto v = make_video(o.channel);
        o.start(v);
        // 26 packets are one more than the 25 that a region holds.
        feed_dts(o, v, steps(100 * frame + c.jump, frame, 26));
        EXPECT_TRUE(o.log.contains(c.line)) << o.log.text();
        std::vector<cmd::ts_type> expected = joined(steps(0, frame, 101), steps(c.continues_at, frame, 26));
        EXPECT_EQ(dts_of(o.emitted, "video"), expected);
    }
}

// Both streams start again at 0 after ten seconds, and each gets an offset of its own: the video
// ended at 896400 and goes on two steps later at 903600, the audio ended at 898200 and goes on one
// step later at 900000.
TEST(OrderPacket, RestartOfAllStreamsContinuesAfterTheLatestOutput) {
    Ordering o;
    TenSeconds const pre(o, o.channel);
    auto const& v = pre.video;
    auto const& a = pre.audio;
    feed_tracks(o, {{v, 0, frame, 51}, {a, 0, 1800, 101}});
    std::vector<cmd::ts_type> video = joined(steps(0, frame, 250), steps(903600, frame, 51));
    std::vector<cmd::ts_type> audio = joined(steps(0, 1800, 500), steps(900000, 1800, 101));
    EXPECT_EQ(dts_of(o.emitted, "video"), video);
    EXPECT_EQ(dts_of(o.emitted, "audio"), audio);
    expect_logged(o.log, {"video: jump backward, current dts: 0, last passed: 896400, delta: -896400",
                          "audio: jump backward, current dts: 0, last passed: 898200, delta: -898200",
                          "video: last passed ts = 896400, new first 0, will be 903600, shift 903600 (2 ts steps)",
                          "Sync all queues: video synced on 0, offset: 903600",
                          "Sync all queues: audio synced on 0, offset: 900000"});
}

// Only the video jumps, so it is lined up with the audio, which must come out without a gap: 500 +
// 60 packets.
TEST(OrderPacket, StreamThatJumpsAloneResyncsAgainstAnother) {
    Ordering o;
    TenSeconds const pre(o, o.channel);
    auto const& v = pre.video;
    auto const& a = pre.audio;
    // The video comes back half a second early, within a second of the audio's output.
    feed_tracks(o, {{v, 900000 - 45000, frame, 30}, {a, 900000, 1800, 60}});
    EXPECT_TRUE(o.log.contains("video: jump backward, current dts: 855000, last passed: 896400"));
    EXPECT_TRUE(o.log.contains("Sync against: video synced on ")) << o.log.text();
    auto video = dts_of(o.emitted, "video");
    // 855000 + 29 * 3600 = 959400 is also the dts this packet came in with, so in the end the
    // video carries no shift.
    EXPECT_EQ(video.back(), 900000 - 45000 + 29 * frame);
    EXPECT_EQ(dts_of(o.emitted, "audio"), steps(0, 1800, 560));
}

TEST(OrderPacketDeathTest, StreamThatCannotResyncEndsTheProcess) {
    // The child process of this style starts the test program anew instead of going on from a
    // fork, which matters when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            utility::logger::reopen("/dev/stderr");
            FilterHarness<OrderPacket> o(1000, 300, 60000);
            auto c = make_channel();
            auto v = make_video(c);
            auto a = make_audio_tb(c, "audio", {1, 90000});
            for (int i = 0; i < 250; ++i) {
                // Two audio packets per video packet keep the streams level for 250 frames. After
                // that the video alone starts again from 0 and the audio falls silent, so there is
                // nothing to line up with. The loop then runs until the 300 ms are over.
                o.feed(make_packet(a, 2 * i * 1800));
                o.feed(make_packet(v, i * frame));
                o.feed(make_packet(a, (2 * i + 1) * 1800));
            }
            for (int i = 0; i < 30; ++i)
                o.feed(make_packet(v, i * frame));
            run_loop_until([] { return false; });
        },
        ::testing::ExitedWithCode(1), "Can't sync stream video in 300ms, aborting");
}

// The subtitle counts milliseconds, while video and data use 90 kHz, so the one shift has to be
// applied in two units.
TEST(OrderPacket, SubtitlesAndDataFollowTheVideoWithItsShift) {
    Ordering o;
    auto v = make_video(o.channel);
    auto s = make_subtitle(o.channel, "sub", {1, 1000});
    auto d = make_scte_stream(o.channel);
    feed_dts(o, s, {100});  // held until the video passes its time
    o.start(v);
    EXPECT_EQ(dts_of(o.emitted, "sub"), (std::vector<cmd::ts_type>{100}));
    // A jump beyond the limit: the video continues one step later, shift -5396401.
    feed_dts(o, v, steps(100 * frame + limit + 1, frame, 26));
    // 363600 - 5760001 = -5396401.
    cmd::ts_type const shift = 100 * frame + frame - (100 * frame + limit + 1);
    cmd::ts_type const input = 100 * frame + limit + 1 + 10 * frame;  // within the video passed so far
    o.feed(make_packet(s, input / 90));
    o.feed(data_packet(d, splice_insert(input + 90000), input));
    o.feed(data_packet(d, splice_null(), input + 1));
    feed_dts(o, v, {100 * frame + limit + 1 + 26 * frame});
    // The shift in the subtitle's milliseconds: -5396401 / 90, rounded.
    EXPECT_EQ(dts_of(o.emitted, "sub"), (std::vector<cmd::ts_type>{100, input / 90 - 59960}));
    auto data = dts_of(o.emitted, "scte");
    // 5796001 - 5396401 = 399600, and the second packet stays one tick behind it.
    EXPECT_EQ(data, (std::vector<cmd::ts_type>{input + shift, input + 1 + shift}));
    auto out = packets(o.emitted);
    std::vector<MediaPktPtr> cues;
    std::copy_if(out.begin(), out.end(), std::back_inserter(cues), [&](auto const& p) { return p->stream() == d; });
    ASSERT_EQ(cues.size(), 2u);
    // The time inside the section moves along with the packet: 5886001 - 5396401 = 489600. A
    // splice_null carries no time, so its bytes stay as they were.
    EXPECT_EQ(splice_pts(section_in(cues[0]->data())), static_cast<uint64_t>(input + 90000 + shift));
    EXPECT_EQ(bytes_of(cues[1]->data()), splice_null());
}

// The SCTE-35 cue for 900000 comes out although the video has only reached 360000; the others are
// held until the video gets to their time.
TEST(OrderPacket, Scte35CuesPassAtOnceOtherCuesWaitForTheVideo) {
    Ordering o;
    auto v = make_video(o.channel);
    boost::intrusive_ptr<cmd::Cue> scte = scte_cue(v, 900000, splice_insert(900000));
    boost::intrusive_ptr<cmd::Cue> dtmf(new cmd::DtmfCue(v, 50 * frame, true, "1*"));
    // Shares the time 180000 with the DTMF cue fed before it. One cue comes out for that time, and
    // the bytes compared below show that it is the first.
    boost::intrusive_ptr<cmd::Cue> same_time(new cmd::CutCue(v, 50 * frame, false));
    boost::intrusive_ptr<cmd::Cue> cut(new cmd::CutCue(v, 120 * frame, false));
    for (auto const& c : {scte, dtmf, same_time, cut})
        o.feed(c);
    o.start(v);
    auto cues = of_type<cmd::Cue>(o.emitted.messages());
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0], scte);
    EXPECT_EQ(cues[1]->time(), 50 * frame);
    EXPECT_EQ(bytes_of(cues[1]->raw_cue()), bytes_of(dtmf->raw_cue()));
    // The cue at 120 frames waits until the video has passed that input time; after the
    // jump the video carries the shift that moves it.
    cmd::ts_type const jumped = 100 * frame + limit + 1;
    cmd::ts_type const shift = 101 * frame - jumped;
    feed_dts(o, v, steps(jumped, frame, 27));
    cues = of_type<cmd::Cue>(o.emitted.messages());
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[2]->time(), 120 * frame + shift);
    // A cue at the very dts where the jump landed: 5760001 - 5396401 = 363600, the 101st frame.
    o.feed(new cmd::CutCue(v, jumped, true));
    feed_dts(o, v, {jumped + 27 * frame});
    cues = of_type<cmd::Cue>(o.emitted.messages());
    ASSERT_EQ(cues.size(), 4u);
    EXPECT_EQ(cues[3]->time(), 101 * frame);
    EXPECT_TRUE(cues[3]->out());
}

// The single packet is still held for learning, yet its stream has already been sent on as the
// first message.
TEST(OrderPacket, PacketOfAnUnannouncedStreamAnnouncesIt) {
    Ordering o;
    auto v = make_video(o.channel);
    feed_dts(o, v, {0});
    auto msgs = o.emitted.messages();
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], v);
    EXPECT_TRUE(o.log.contains("In stream "));
    // Announcing the stream afterwards is passed on too, which makes two.
    o.feed(v);
    ASSERT_TRUE(drained(o));
    EXPECT_EQ(of_type<cmd::StreamInfo>(o.emitted.messages()).size(), 2u);
}

TEST(OrderPacket, NoRegionStillOrdersWithoutWaiting) {
    // Region 0 holds one packet: a gap passes at once as a small jump.
    Ordering o(0);
    auto v = make_video(o.channel);
    o.start(v);
    // 363600 is missing, so 367200 lies two steps after the last output and passes without waiting
    // for more.
    feed_dts(o, v, {102 * frame, 103 * frame});
    std::vector<cmd::ts_type> expected = steps(0, frame, 101);
    expected.push_back(102 * frame);
    expected.push_back(103 * frame);
    EXPECT_EQ(dts_of(o.emitted, "video"), expected);
    EXPECT_TRUE(o.log.contains("video: small jump forward, current dts: 367200"));
}

TEST(OrderPacket, RegionBelowASecondKeepsItsOwnWindow) {
    // 500 ms: 12 packets gather, and those within 45000 ticks of the newest go out.
    Ordering o(500);
    auto v = make_video(o.channel);
    o.start(v);
    // The twelfth packet fills the region. The oldest of them is 11 * 3600 = 39600 ticks behind
    // the newest, within 45000, so all twelve go out together.
    feed_dts(o, v, steps(102 * frame, frame, 12));
    EXPECT_EQ(dts_of(o.emitted, "video").back(), 113 * frame);
    EXPECT_EQ(dts_of(o.emitted, "video").size(), 101u + 12);
}

TEST(OrderPacket, PacketsWaitingForAVideoAreBounded) {
    Ordering o;
    auto s = make_subtitle(o.channel);
    // The bound is included, so one packet more than held_limit is fed.
    for (int i = 0; i <= static_cast<int>(OrderPacket::held_limit); ++i)
        o.feed(make_packet(s, i));
    ASSERT_TRUE(drained(o));
    EXPECT_TRUE(o.log.contains("more than 10000 packets of other streams wait for the video, the oldest is dropped"));
    auto v = make_video(o.channel);
    o.start(v);
    auto subs = dts_of(o.emitted, "sub");
    // The packet with dts 0 was the oldest and is gone, so the output begins with 1.
    ASSERT_EQ(subs.size(), OrderPacket::held_limit);
    EXPECT_EQ(subs.front(), 1);
}

// Calls the filter without the harness and finds the size of the region by counting: one packet
// short of it nothing new comes out, and the next releases them all.
TEST(OrderPacketFactory, ReadsItsKeys) {
    // "region" decides how many out-of-place packets gather before they go out.
    struct Case {
        char const* region;
        int gathered;
    } const cases[] = {{nullptr, 25}, {"2000", 50}, {" 500 ", 12}};
    // A null region leaves the key out, and 25 packets then show the same window as 1000 ms. At 25
    // packets a second, 2000 ms gather 50 and 500 ms gather 12.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.region ? c.region : "none");
        boost::property_tree::ptree params;
        if (c.region)
            params.put("region", c.region);
        Emitted e;  // outlives the filter
        auto f = boost::dynamic_pointer_cast<OrderPacket>(tl::flowassembler::create_OrderPacket(context_of(params)));
        ASSERT_TRUE(f);
        e.connect_to(*f);
        auto v = make_video(make_channel());
        for (int i = 0; i < 101; ++i)
            f->process(make_packet(v, i * frame));
        // Packet 101 is left out, so the ones from 102 on have to wait. For a region of 25 this
        // feeds 102 to 125, and packet 126 below completes it.
        for (int i = 0; i < c.gathered - 1; ++i)
            f->process(make_packet(v, (102 + i) * frame));
        ASSERT_TRUE(drained(*f, e));
        EXPECT_EQ(dts_of(e, "video").size(), 101u);
        f->process(make_packet(v, (101 + c.gathered) * frame));
        ASSERT_TRUE(drained(*f, e));
        EXPECT_EQ(dts_of(e, "video").size(), 101u + static_cast<size_t>(c.gathered));
    }
}

// Text, a negative number and a number with a unit are all refused when the filter is created,
// before any packet is handled.
TEST(OrderPacketFactory, RefusesValuesThatAreNoDurations) {
    for (char const* region : {"abc", "-1", "2000ms"}) {
        boost::property_tree::ptree params;
        params.put("region", region);
        EXPECT_THROW(tl::flowassembler::create_OrderPacket(context_of(params)), tl::flowassembler::BadKey) << region;
    }
}

}  // namespace
}  // namespace tessaline_test
