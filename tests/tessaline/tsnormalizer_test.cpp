#include "tessaline/tsnormalizer.hpp"
#include "tessaline/modulekeys.hpp"

#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::TSNormalizer;

constexpr cmd::ts_type frame = 3600;

struct Normalizer : FilterHarness<TSNormalizer> {
    explicit Normalizer(cmd::ts_type max_jump = 1000, bool continue_on_jump = true, bool scte_remux = false,
                        tl::SpliceHorizon horizon = {})
        : FilterHarness<TSNormalizer>(max_jump, continue_on_jump, scte_remux, horizon) {}

    void feed_data(StreamPtr const& s, Bytes const& bytes, cmd::ts_type dts) {
        feed(data_packet(s, bytes, dts));
        ASSERT_TRUE(drained(*this));
    }

    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    LogCapture log;
    LogLevel level{"tsnormalizer", utility::logger::DEBUG};
};

TEST(TSNormalizer, RepairsWrapsAndJumpsOfOneStream) {
    constexpr cmd::ts_type top = wrap33 - 2 * frame;
    struct Case {
        char const* what;
        bool continue_on_jump;
        std::vector<cmd::ts_type> in;
        std::vector<cmd::ts_type> out;
        char const* line;
    } const cases[] = {
        {"strict wrap",
         false,
         {top, top + frame, 0, frame},
         steps(top, frame, 4),
         "Detected overflow in stream video, last_in_ts: 8589930992, last_out_ts: 8589930992, current_ts: 0"},
        {"continue wrap",
         true,
         {top, top + frame, 0, frame},
         steps(top, frame, 4),
         "Detected timestamp jump in stream video, shift = 8589934592, last_in_ts: 8589930992, "
         "last_out_ts: 8589930992, current_ts: 0"},
        {"strict late packet from before the wrap",
         false,
         {top + frame, 0, top + frame + 1800, frame},
         {top + frame, wrap33, top + frame + 1800, wrap33 + frame},
         "Detected overflow in stream video"},
        {"continue forward jump",
         true,
         {0, frame, 180000000 + frame, 180000000 + 2 * frame},
         steps(0, frame, 4),
         "Detected timestamp jump in stream video, shift = -179996400, last_in_ts: 3600, last_out_ts: 3600, "
         "current_ts: 180003600"},
        {"continue backward jump",
         true,
         {900000000, 900000000 + frame, 0, frame},
         steps(900000000, frame, 4),
         "Detected timestamp jump in stream video, shift = 900007200"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Normalizer n(1000, c.continue_on_jump);
        auto v = make_video(n.channel);
        feed_dts(n, v, c.in);
        EXPECT_EQ(dts_of(n.emitted, "video"), c.out);
        EXPECT_TRUE(n.log.contains(c.line)) << n.log.text();
    }
}

// A source that restarts or loops takes its clock back by any amount; in continue mode a
// step back past one second continues one step after the previous output instead.
TEST(TSNormalizer, ContinueModeTakesAStepBackPastOneSecondAsAJump) {
    constexpr cmd::ts_type t = 900000;  // ten seconds in
    struct Case {
        char const* what;
        cmd::ts_type max_jump;
        bool continue_on_jump;
        bool audio;  // 1/48000 instead of the video's 1/90000
        std::vector<cmd::ts_type> in;
        std::vector<cmd::ts_type> out;
        bool jump;
    } const cases[] = {
        {"restart five seconds back",
         1000,
         true,
         false,
         {t, t + frame, t - 450000, t - 450000 + frame},
         steps(t, frame, 4),
         true},
        {"loop back to the start", 1000, true, false, {t, t + frame, 0, frame}, steps(t, frame, 4), true},
        {"one tick past one second back",
         1000,
         true,
         false,
         {t, t + frame, t + frame - 90001},
         steps(t, frame, 3),
         true},
        {"one second back is reordering, kept",
         1000,
         true,
         false,
         {t, t + frame, t + frame - 90000},
         {t, t + frame, t + frame - 90000},
         false},
        {"reordered dts a few frames back, kept",
         1000,
         true,
         false,
         {t, t + frame, t - 2 * frame, t + 2 * frame},
         {t, t + frame, t - 2 * frame, t + 2 * frame},
         false},
        {"step forward under max_jump, kept",
         1000,
         true,
         false,
         {t, t + frame, t + 500 * 90000},
         {t, t + frame, t + 500 * 90000},
         false},
        {"audio one tick past one second back",
         1000,
         true,
         true,
         {480000, 481024, 481024 - 48001},
         steps(480000, 1024, 3),
         true},
        {"audio one second back, kept",
         1000,
         true,
         true,
         {480000, 481024, 481024 - 48000},
         {480000, 481024, 481024 - 48000},
         false},
        {"strict mode keeps a step back",
         1000,
         false,
         false,
         {t, t + frame, t - 450000},
         {t, t + frame, t - 450000},
         false},
        {"no jump threshold keeps a step back",
         0,
         true,
         false,
         {t, t + frame, t - 450000},
         {t, t + frame, t - 450000},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Normalizer n(c.max_jump, c.continue_on_jump);
        auto s = c.audio ? StreamPtr(make_audio(n.channel)) : StreamPtr(make_video(n.channel));
        feed_dts(n, s, c.in);
        EXPECT_EQ(dts_of(n.emitted, s->name()), c.out);
        // Handled packets have had their lines logged.
        auto const log = n.log.text();
        EXPECT_EQ(log.find("Detected timestamp jump in stream") != std::string::npos, c.jump) << log;
    }
}

TEST(TSNormalizerDeathTest, StrictModeEndsTheProcessAtAJumpThatIsNoWrap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            utility::logger::reopen("/dev/stderr");
            FilterHarness<TSNormalizer> n(1000, false, false);
            auto v = make_video(make_channel());
            n.feed(make_packet(v, 0));
            n.feed(make_packet(v, 4000000000));
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1), "Detected timestamp jump, aborting");
}

TEST(TSNormalizer, JumpThresholdIsTakenInSecondsOfTheStreamsTimeBase) {
    // One second of a 48 kHz stream is 48000 ticks, not the 90000 of the threshold's unit.
    struct Case {
        cmd::ts_type gap;
        std::vector<cmd::ts_type> out;
    } const cases[] = {
        {48000, {0, 1024, 49024}},
        {48001, {0, 1024, 2048}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.gap);
        Normalizer n(1);
        auto a = make_audio(n.channel);
        feed_dts(n, a, {0, 1024, 1024 + c.gap});
        EXPECT_EQ(dts_of(n.emitted, "audio"), c.out);
    }
}

TEST(TSNormalizer, FirstPacketPassesAndLaterRepeatsAreDropped) {
    for (bool continue_on_jump : {true, false}) {
        Normalizer n(1000, continue_on_jump);
        auto v = make_video(n.channel);
        auto a = make_audio(n.channel);
        feed_dts(n, v, {1000, 1000, 4600});
        feed_dts(n, a, {500, 1524, 1524});
        EXPECT_EQ(dts_of(n.emitted, "video"), (std::vector<cmd::ts_type>{1000, 4600})) << continue_on_jump;
        EXPECT_EQ(dts_of(n.emitted, "audio"), (std::vector<cmd::ts_type>{500, 1524})) << continue_on_jump;
    }
}

TEST(TSNormalizer, PacketWithoutDtsAndOtherMessagesPassUnchanged) {
    Normalizer n;
    auto v = make_video(n.channel);
    auto untimed = make_packet(v, AV_NOPTS_VALUE);
    auto cue = boost::intrusive_ptr<cmd::Cue>(new cmd::CutCue(v, 100, true));
    n.feed(v);
    n.feed(untimed);
    n.feed(cue);
    feed_dts(n, v, {frame});
    auto msgs = n.emitted.messages();
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[0], v);
    EXPECT_EQ(msgs[1], untimed);
    EXPECT_EQ(msgs[2], cue);
    // The packet without a dts taught nothing: the next one is the stream's first.
    EXPECT_EQ(dts_of(n.emitted, "video"), (std::vector<cmd::ts_type>{AV_NOPTS_VALUE, frame}));
    EXPECT_TRUE(n.log.contains("In stream "));
}

// Video and audio at 90 kHz; the video has jumped ahead, the audio not yet.
struct VideoJumpedAlone : Normalizer {
    VideoJumpedAlone() {
        feed_dts(*this, v, {0, frame});
        feed_dts(*this, a, {0, 1920});
        feed_dts(*this, v, {500000000});  // continues one step later at once
        feed_dts(*this, a, {3840});       // keeps its shift of 0
    }

    StreamPtr v = make_video(channel);
    StreamPtr a = make_audio_tb(channel, "audio", {1, 90000});
};

// The streams of a source end apart: whichever jumps last, all take the largest shift,
// so that no stream goes back; the one with the smaller shift gets a gap instead.
TEST(TSNormalizer, AllStreamsJumpingTakeTheLargestShift) {
    cmd::ts_type const video_shift = 2 * frame - 500000000;
    struct Case {
        char const* what;
        std::vector<cmd::ts_type> audio_before_its_jump;
        std::vector<cmd::ts_type> video_out;
        std::vector<cmd::ts_type> audio_out;
    } const cases[] = {
        {"audio ended earlier: the video's shift",
         {},
         {0, frame, 2 * frame, 500000000 + frame + video_shift},
         {0, 1920, 3840, 500000000 + video_shift}},
        {"audio ended later: its own shift",
         {5760, 7680},
         {0, frame, 2 * frame, 500000000 + frame + 7680 + 1920 - 500000000},
         {0, 1920, 3840, 5760, 7680, 9600}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        VideoJumpedAlone n;
        feed_dts(n, n.a, c.audio_before_its_jump);
        feed_dts(n, n.a, {500000000});
        feed_dts(n, n.v, {500000000 + frame});
        EXPECT_EQ(dts_of(n.emitted, "video"), c.video_out);
        EXPECT_EQ(dts_of(n.emitted, "audio"), c.audio_out);
    }
}

TEST(TSNormalizer, StreamsThatDidNotJumpTakeTheNewShiftAfterTenSeconds) {
    VideoJumpedAlone n;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (n.log.text().find("Timestamp jump forcibly synced") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        utility::reactor::set_timer([] {}, 20);
        utility::reactor::get()->wait();
    }
    ASSERT_TRUE(n.log.contains("Timestamp jump forcibly synced"));
    feed_dts(n, n.a, {5760});
    // The video's shift: one step after its last output.
    cmd::ts_type const shift = 2 * frame - 500000000;
    EXPECT_EQ(dts_of(n.emitted, "audio"), (std::vector<cmd::ts_type>{0, 1920, 3840, 5760 + shift}));
}

TEST(TSNormalizer, SubtitlesFollowTheVideo) {
    Normalizer n(1, false);
    auto v = make_video(n.channel);
    auto s = make_subtitle(n.channel, "sub", {1, 1000});
    feed_dts(n, s, {10});  // no video yet: dropped
    feed_dts(n, v, {wrap33 - frame, 0});
    feed_dts(n, s, {1, 5000});
    // One wrap of the video moves the subtitle by 2^33 / 90 ms; a subtitle more than the
    // threshold away from the video takes the video's time.
    cmd::ts_type const moved = 1 + (wrap33 * 1000 + 45000) / 90000;
    EXPECT_EQ(dts_of(n.emitted, "sub"), (std::vector<cmd::ts_type>{moved, (wrap33 * 1000 + 45000) / 90000}));
}

TEST(TSNormalizer, SpliceTimesAreRewrittenOntoTheVideoTimeline) {
    // Continue mode after a jump back shifts everything by 900007200; strict mode after
    // one wrap by 2^33, which leaves the 33-bit splice time as it was.
    std::vector<cmd::ts_type> const jump{900000000, 900000000 + frame, 0};
    std::vector<cmd::ts_type> const wrap{wrap33 - frame, 0};
    struct Case {
        char const* what;
        bool continue_on_jump;
        std::vector<cmd::ts_type> video;
        bool remux;
        Bytes cue;
        int64_t pts;       // the rewritten splice time
        cmd::ts_type out;  // the cue packet's dts
    } const cases[] = {
        {"splice_insert", true, jump, false, splice_insert(180000), 900187200, 900187200},
        {"time_signal", true, jump, false, time_signal(180000), 900187200, 900187200},
        {"splice_insert keeps its lead", true, jump, true, splice_insert(180000), 900187200, 900007200},
        {"after a wrap", false, wrap, false, splice_insert(180000), wrap33 + 180000, wrap33 + 180000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Normalizer n(1000, c.continue_on_jump, c.remux);
        auto v = make_video(n.channel);
        auto d = make_scte_stream(n.channel);
        feed_dts(n, v, c.video);
        n.feed_data(d, c.cue, 0);
        auto out = packets(n.emitted).back();
        EXPECT_EQ(out->stream(), d);
        EXPECT_EQ(out->dts(), c.out);
        auto section = section_in(out->data());
        EXPECT_EQ(splice_pts(section), static_cast<uint64_t>(c.pts) & (wrap33 - 1));
        if (splice_pts(section) != 180000) {
            EXPECT_NE(section.crc_32(), section_in(c.cue).crc_32());
        }
        EXPECT_TRUE(n.log.contains("scte pts: 180000, out ")) << n.log.text();
    }
}

// A splice far from the video keeps its distance: it is neither taken for now nor moved
// by a turn of the 33-bit clock it lies across.
TEST(TSNormalizer, SplicesKeepTheirLeadOnThePacketThatCarriesThem) {
    struct Case {
        char const* what;
        cmd::ts_type video;  // the video's last dts, and the cue packet's
        uint64_t splice;     // on the 33-bit clock
        cmd::ts_type pts;    // on the video's timeline
    } const cases[] = {
        {"two hours ahead", 90000, 90000 + 7200 * 90000, 90000 + 7200 * 90000},
        {"ahead across the wrap", wrap33 - 90000, 90000, wrap33 + 90000},
        {"behind across the wrap", 90000, wrap33 - 90000, -90000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Normalizer n(1000, false);
        auto v = make_video(n.channel);
        auto d = make_scte_stream(n.channel);
        feed_dts(n, v, {c.video});
        n.feed_data(d, splice_break(c.splice, 0, false), c.video);
        auto out = packets(n.emitted).back();
        EXPECT_EQ(out->stream(), d);
        EXPECT_EQ(out->dts(), c.pts);
        EXPECT_EQ(splice_pts(section_in(out->data())), static_cast<uint64_t>(c.pts) & (wrap33 - 1));
    }
}

// One horizon for every module that makes breaks of splice times; a late return goes on,
// for a break behind may still be running.
TEST(TSNormalizer, SplicesBeyondTheHorizonOrWhoseBreakIsOverAreDropped) {
    constexpr cmd::ts_type now = 3600 * 90000;
    struct Case {
        char const* what;
        Bytes cue;
        bool passed;
        char const* warning;
    } const cases[] = {
        {"beyond the horizon", splice_break(now + 601 * 90000, 0), false,
         "splice 601.000s ahead of the stream, beyond the splice horizon of 600s: refused"},
        {"within the horizon", splice_break(now + 599 * 90000, 30 * 90000), true, nullptr},
        {"break over", splice_break(now - 40 * 90000, 30 * 90000), false,
         "splice 40.000s behind the stream, its break over: ignored"},
        {"break still running", splice_break(now - 20 * 90000, 30 * 90000), true, nullptr},
        {"late return", splice_break(now - 40 * 90000, 0, false), true, nullptr},
        {"immediate", splice_insert(0, true), true, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Normalizer n(1000, true, false, {600});
        auto v = make_video(n.channel);
        auto d = make_scte_stream(n.channel);
        feed_dts(n, v, {now});
        n.feed_data(d, c.cue, now);
        EXPECT_EQ(dts_of(n.emitted, "scte").size(), c.passed ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(n.log.contains("[WARNING] ")) << n.log.text();
            EXPECT_TRUE(n.log.contains(c.warning)) << n.log.text();
        }
    }
}

TEST(TSNormalizer, CuesBeforeTheFirstVideoPacketWaitForIt) {
    Normalizer n;
    auto v = make_video(n.channel);
    auto d = make_scte_stream(n.channel);
    n.feed_data(d, splice_insert(5 * 90000), 0);
    n.feed_data(d, splice_insert(0, true), 100);
    EXPECT_TRUE(packets(n.emitted).empty());
    feed_dts(n, v, {90000});
    auto const all = packets(n.emitted);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->stream(), v);
    EXPECT_EQ(dts_of(n.emitted, "scte"), (std::vector<cmd::ts_type>{5 * 90000, 100}));
}

TEST(TSNormalizer, RepeatedAndUnreadableCuesAreDropped) {
    Normalizer n;
    auto v = make_video(n.channel);
    auto d = make_scte_stream(n.channel);
    feed_dts(n, v, {0});
    Bytes broken = splice_insert(1000);
    broken.back() ^= 1;
    for (auto const& bytes :
         {splice_insert(0), splice_insert(1000), splice_insert(1000), time_signal(1000), broken, splice_insert(2000)})
        n.feed_data(d, bytes, frame);
    EXPECT_EQ(dts_of(n.emitted, "scte"), (std::vector<cmd::ts_type>{1000, 2000}));
    EXPECT_TRUE(n.log.contains("SCTE decode: "));
}

TEST(TSNormalizer, OtherSpliceCommandsAreRedatedWithTheirBytes) {
    Normalizer n(1000, false);
    auto v = make_video(n.channel);
    auto d = make_scte_stream(n.channel);
    auto id3 = make_data_stream(n.channel);
    feed_dts(n, v, {wrap33 - frame, 0});
    for (auto const& bytes : {splice_null(), splice_insert(0, true)}) {
        n.feed_data(d, bytes, 900);
        auto out = packets(n.emitted).back();
        EXPECT_EQ(out->dts(), wrap33 + 900);
        EXPECT_EQ(bytes_of(out->data()), bytes);
    }
    auto other = data_packet(id3, {1, 2, 3}, 5);
    n.feed(other);
    ASSERT_TRUE(drained(n));
    EXPECT_EQ(packets(n.emitted).back(), other);
    EXPECT_TRUE(n.log.contains("Splice Null pkt dts: in: 900, out: 8589935492"));
}

TEST(TSNormalizerFactory, ReadsItsKeys) {
    struct Case {
        std::vector<std::pair<char const*, char const*>> keys;
        std::vector<cmd::ts_type> in;
        std::vector<cmd::ts_type> out;
    } const cases[] = {
        {{}, {0, frame, 2000 * 90000}, {0, frame, 2 * frame}},
        {{{"max_jump", " 1 "}}, {0, frame, 2 * 90000}, {0, frame, 2 * frame}},
        {{{"continue_on_jump", "0"}}, {wrap33 - frame, 0}, {wrap33 - frame, wrap33}},
        {{{"continue_on_jump", "false"}, {"max_jump", "0"}}, {wrap33 - frame, 0}, {wrap33 - frame, 0}},
    };
    for (auto const& c : cases) {
        boost::property_tree::ptree params;
        for (auto const& [k, v] : c.keys)
            params.put(k, v);
        Emitted e;  // outlives the filter
        auto f = boost::dynamic_pointer_cast<TSNormalizer>(tl::flowassembler::create_TSNormalizer(context_of(params)));
        ASSERT_TRUE(f);
        e.connect_to(*f);
        auto v = make_video(make_channel());
        for (auto d : c.in)
            f->process(make_packet(v, d));
        ASSERT_TRUE(e.wait_for(c.out.size()));
        EXPECT_EQ(dts_of(e, "video"), c.out);
    }
    for (auto [key, value] : {std::pair{"max_jump", "1x"}, {"continue_on_jump", "yes"}}) {
        boost::property_tree::ptree params;
        params.put(key, value);
        EXPECT_THROW(tl::flowassembler::create_TSNormalizer(context_of(params)), tl::flowassembler::BadKey) << key;
    }
}

}  // namespace
}  // namespace tessaline_test
