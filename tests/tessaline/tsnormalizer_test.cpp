#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "tessaline/tsnormalizer.hpp"
#include "tessaline/modulekeys.hpp"

#include "../utility/brief_turn.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::TSNormalizer;

constexpr cmd::ts_type frame = 3600;

struct Normalizer : FilterHarness<TSNormalizer> {
    explicit Normalizer(cmd::ts_type max_jump = 1000, bool continue_on_jump = true, bool scte_remux = false,
                        tl::SpliceHorizon horizon = {})
        : FilterHarness<TSNormalizer>(max_jump, continue_on_jump, scte_remux, horizon) {}

    // Ends the streams: nothing more can confirm or refute what the normaliser holds, and
    // it lets it go.
    void end(std::vector<StreamPtr> const& streams) {
        for (auto const& s : streams)
            feed(boost::intrusive_ptr<cmd::EndOfStream>(new cmd::EndOfStream(s.get())));
        ASSERT_TRUE(drained(*this));
    }

    void feed_data(StreamPtr const& s, Bytes const& bytes, cmd::ts_type dts) {
        feed(data_packet(s, bytes, dts));
        ASSERT_TRUE(drained(*this));
    }

    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    LogCapture log;
    LogLevel level{"tsnormalizer", utility::logger::DEBUG};
};

// One video stream's dts in and out, in either mode, and a line the normaliser logs.
struct OneStreamCase {
    char const* what;
    bool continue_on_jump;
    std::vector<cmd::ts_type> in;
    std::vector<cmd::ts_type> out;
    char const* line;
};

TEST(TSNormalizer, RepairsWrapsAndJumpsOfOneStream) {
    constexpr cmd::ts_type top = wrap33 - 2 * frame;
    OneStreamCase const cases[] = {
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
        n.end({v});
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
        n.end({s});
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
            n.feed(boost::intrusive_ptr<cmd::EndOfStream>(new cmd::EndOfStream(v.get())));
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
        n.end({a});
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
        n.end({v, a});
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
    n.end({v});
    auto msgs = n.emitted.messages();
    ASSERT_EQ(msgs.size(), 7u);
    EXPECT_EQ(msgs[0], v);
    EXPECT_EQ(msgs[1], untimed);
    EXPECT_EQ(msgs[2], cue);
    // The packet without a dts taught nothing: the next one is the stream's first.
    EXPECT_EQ(dts_of(n.emitted, "video"), (std::vector<cmd::ts_type>{AV_NOPTS_VALUE, frame}));
    EXPECT_TRUE(n.log.contains("In stream "));
}

// Video and audio at 90 kHz, each a second long; then the video has jumped ahead, for a
// second, and the audio not yet.
struct VideoJumpedAlone : Normalizer {
    static constexpr cmd::ts_type jump_to = 500000000;
    static constexpr cmd::ts_type video_shift = 26 * frame - jump_to;  // one step after 25 * frame

    VideoJumpedAlone() {
        feed_dts(*this, v, steps(0, frame, 26));
        feed_dts(*this, a, steps(0, 1920, 48));
        feed_dts(*this, v, steps(jump_to, frame, 26));
    }

    // Runs the event loop until the timer gave up waiting for the sound's jump (ten
    // seconds), or half a minute went by.
    bool forcibly_synced() {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto const synced = [&] { return log.text().find("Timestamp jump forcibly synced") != std::string::npos; };
        while (!synced() && std::chrono::steady_clock::now() < until) {
            utility::test::brief_turn(20);
        }
        return synced();
    }

    StreamPtr v = make_video(channel);
    StreamPtr a = make_audio_tb(channel, "audio", {1, 90000});
};

// The streams of a source end apart: whichever jumps last, all take the largest shift,
// so that no stream goes back; the one with the smaller shift gets a gap instead.
TEST(TSNormalizer, AllStreamsJumpingTakeTheLargestShift) {
    cmd::ts_type const audio_end = 47 * 1920;
    struct Case {
        char const* what;
        std::vector<cmd::ts_type> audio_before_its_jump;
        cmd::ts_type shift;
    } const cases[] = {
        {"audio ended earlier: the video's shift", {}, VideoJumpedAlone::video_shift},
        {"audio ended later: its own shift",
         {audio_end + 1920, audio_end + 3840},
         audio_end + 3840 + 1920 - VideoJumpedAlone::jump_to},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        VideoJumpedAlone n;
        auto const video = dts_of(n.emitted, "video");
        ASSERT_EQ(video.size(), 52u);
        EXPECT_EQ(video.back(), 51 * frame);
        feed_dts(n, n.a, c.audio_before_its_jump);
        feed_dts(n, n.a, steps(VideoJumpedAlone::jump_to, 1920, 48));
        // The video, which went on under its own shift, takes the largest at its key frame.
        n.feed(make_packet(n.v, VideoJumpedAlone::jump_to + 26 * frame));
        n.feed(make_packet(n.v, VideoJumpedAlone::jump_to + 27 * frame, 4, true));
        ASSERT_TRUE(drained(n));
        auto const audio = dts_of(n.emitted, "audio");
        ASSERT_EQ(audio.size(), 96u + c.audio_before_its_jump.size());
        EXPECT_EQ(audio[audio.size() - 48], VideoJumpedAlone::jump_to + c.shift);
        auto const after = dts_of(n.emitted, "video");
        EXPECT_EQ(after[after.size() - 2], VideoJumpedAlone::jump_to + 26 * frame + VideoJumpedAlone::video_shift);
        EXPECT_EQ(after.back(), VideoJumpedAlone::jump_to + 27 * frame + c.shift);
    }
}

// A stream that started in damage lost what came between its first two packets: at a
// jump it goes on one packet's step after its last packet, not the first two's distance.
TEST(TSNormalizer, AJumpGoesOnOneStepOfTheLatestPackets) {
    Normalizer n;
    StreamPtr const a = make_audio_tb(n.channel, "audio", {1, 90000});
    feed_dts(n, a, joined({0}, steps(60000, 1920, 60)));
    cmd::ts_type const last = 60000 + 59 * 1920;
    feed_dts(n, a, steps(500000000, 1920, 60));
    auto const audio = dts_of(n.emitted, "audio");
    ASSERT_EQ(audio.size(), 121u);
    EXPECT_EQ(audio[61], last + 1920);
}

// A source that loops a file with B-pictures: each pass restarts the clock, and the sound
// ends two thirds of a picture after the video, so its shift is the larger. Shown in
// order, the pictures stay at least a picture's time apart across the loops: the video
// takes the larger shift between two groups of pictures, not between the B-pictures of one.
TEST(TSNormalizer, ALoopOfReorderedPicturesKeepsThemAPictureApart) {
    Normalizer n;
    StreamPtr const v = make_video(n.channel);
    StreamPtr const a = make_audio_tb(n.channel, "audio", {1, 90000});
    // Groups of ten pictures decoded as I0 P3 B1 B2 P6 B4 B5 P9 B7 B8; shown one picture
    // after their place.
    constexpr int shown[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    constexpr int pictures = 40;
    cmd::ts_type const sound_end = pictures * frame + 2400;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<boost::intrusive_ptr<cmd::MediaPacketImpl>> packets;
        for (int k = 0; k < pictures; ++k) {
            int const d = k / 10 * 10 + shown[k % 10];
            packets.push_back(make_packet(v, k * frame, 4, k % 10 == 0, (d + 1 - k) * frame));
        }
        for (cmd::ts_type t = 0; t + 1920 <= sound_end; t += 1920)
            packets.push_back(make_packet(a, t));
        std::stable_sort(packets.begin(), packets.end(),
                         [](auto const& x, auto const& y) { return x->dts() < y->dts(); });
        for (auto const& p : packets)
            n.feed(p);
    }
    n.end({v, a});
    std::vector<cmd::ts_type> pts;
    for (auto const& p : packets(n.emitted))
        if (p->stream()->name() == "video")
            pts.push_back(p->dts() + p->pts_offset());
    ASSERT_GE(pts.size(), static_cast<size_t>(3 * pictures) - 1);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i)
        EXPECT_GE(pts[i] - pts[i - 1], frame) << "picture " << i << " of " << pts.size();
}

TEST(TSNormalizer, StreamsThatDidNotJumpTakeTheNewShiftAfterTenSeconds) {
    VideoJumpedAlone n;
    feed_dts(n, n.a, {48 * 1920});
    ASSERT_TRUE(n.forcibly_synced());
    feed_dts(n, n.a, {49 * 1920});
    // Its own shift of 0 until then; the video's afterwards.
    auto const audio = dts_of(n.emitted, "audio");
    ASSERT_EQ(audio.size(), 50u);
    EXPECT_EQ(audio[48], 48 * 1920);
    EXPECT_EQ(audio[49], 49 * 1920 + VideoJumpedAlone::video_shift);
}

// A sound that comes back on the source's new timeline only after the timer took the
// pictures' shift for it (silent for ten seconds after a restart) is in step with that
// shift: its own jump added to it would take it a whole jump away from the pictures.
TEST(TSNormalizer, AStreamWhoseJumpComesAfterTheTimerKeepsTheShiftItTook) {
    VideoJumpedAlone n;
    ASSERT_TRUE(n.forcibly_synced());
    // Its second of packets from where the pictures jumped to, which confirms the step.
    feed_dts(n, n.a, steps(VideoJumpedAlone::jump_to, 1920, 50));
    ASSERT_TRUE(drained(n));
    auto const audio = dts_of(n.emitted, "audio");
    ASSERT_GE(audio.size(), 48u + 47u) << n.log.text();
    EXPECT_EQ(audio[48], VideoJumpedAlone::jump_to + VideoJumpedAlone::video_shift) << n.log.text();
    EXPECT_TRUE(n.log.contains("Timestamp jump in stream audio already taken at the forced sync")) << n.log.text();
}

// A source that loops: the streams of each pass sync their jumps themselves, but the
// timer armed at a pass's first jump may fire before they do, its task queued behind the
// next pass's first pictures. That task must leave the next jump alone: the sound would
// take the video's new shift before its own jump, add its own to it, and run a whole
// pass ahead of the pictures.
TEST(TSNormalizer, ATimerOfJumpsSyncedAlreadyLeavesTheNextJumpAlone) {
    Normalizer n;
    StreamPtr const v = make_video(n.channel);
    StreamPtr const a = make_audio_tb(n.channel, "audio", {1, 90000});
    // Two-second passes.
    auto const video_pass = steps(0, frame, 50);
    auto const audio_pass = steps(0, 1920, 94);
    feed_dts(n, v, video_pass);
    feed_dts(n, a, audio_pass);
    // The second pass's pictures jump and arm the timer.
    feed_dts(n, v, video_pass);
    auto const due = std::chrono::steady_clock::now() + std::chrono::milliseconds(TSNormalizer::sync_delay_ms + 100);

    // The normaliser's thread held while the second pass's sound, the third pass's
    // pictures and the timer's task queue up, in that order.
    struct Gate {
        std::promise<void> promise;
        bool opened = false;
        void open() {
            if (!std::exchange(opened, true))
                promise.set_value();
        }
        ~Gate() { open(); }
    } gate;
    n.filter->schedule([held = gate.promise.get_future().share()] { held.wait(); });
    for (auto d : audio_pass)
        n.feed(make_packet(a, d));
    for (auto d : video_pass)
        n.feed(make_packet(v, d));
    while (std::chrono::steady_clock::now() < due) {
        utility::test::brief_turn(20);
    }
    for (auto d : audio_pass)
        n.feed(make_packet(a, d));
    gate.open();
    ASSERT_TRUE(drained(n));

    // The third pass's sound starts where its pictures do.
    auto const video = dts_of(n.emitted, "video");
    auto const audio = dts_of(n.emitted, "audio");
    ASSERT_EQ(video.size(), 3 * video_pass.size());
    ASSERT_EQ(audio.size(), 3 * audio_pass.size());
    EXPECT_LT(std::abs(audio[2 * audio_pass.size()] - video[2 * video_pass.size()]), 2 * frame)
        << "sound " << audio[2 * audio_pass.size()] << ", pictures " << video[2 * video_pass.size()];
    EXPECT_EQ(n.log.text().find("forcibly synced"), std::string::npos) << n.log.text();
}

// A packet or a short burst far from its stream's timeline, with the stream back on it
// after them, is a glitch: put back between its neighbours, or dropped when the stream's
// first packets are still to agree. Only a second of packets on a new timeline makes a
// jump, and not before that second has come.
TEST(TSNormalizer, StrayTimesAreGlitchesUntilASecondOfPacketsConfirmsThem) {
    constexpr cmd::ts_type hour = 3600 * 90000;
    auto const with = [](std::vector<cmd::ts_type> in, size_t at, std::vector<cmd::ts_type> const& stray) {
        std::copy(stray.begin(), stray.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
        return in;
    };
    OneStreamCase const cases[] = {
        {"one packet ten seconds ahead", true, with(steps(0, frame, 40), 30, {30 * frame + 900000}),
         steps(0, frame, 40), ": video: 1 packet off the timeline (dts 1008000 after 104400) put back on it"},
        {"three packets an hour ahead", true,
         with(steps(0, frame, 40), 30, {hour + 30 * frame, hour + 31 * frame, hour + 32 * frame}), steps(0, frame, 40),
         ": video: 3 packets off the timeline (dts 324108000 after 104400) put back on it"},
        {"one packet an hour back in strict mode", false, with(steps(0, frame, 40), 30, {30 * frame - hour}),
         steps(0, frame, 40), "1 packet off the timeline"},
        {"a stray first packet", true, joined({5 * hour}, steps(0, frame, 40)), steps(0, frame, 40),
         ": video: 1 packet off the timeline (dts 1620000000) dropped"},
        {"a second on a new timeline", true, joined(steps(0, frame, 30), steps(9 * hour, frame, 26)),
         steps(0, frame, 56), "Detected timestamp jump in stream video"},
        // After 0.96 s of it the new timeline comes within a second of the old one.
        {"a restart two seconds back", true, joined(steps(0, frame, 50), steps(0, frame, 30)), steps(0, frame, 80),
         "Detected timestamp jump in stream video"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Normalizer n(1000, c.continue_on_jump);
        auto v = make_video(n.channel);
        feed_dts(n, v, c.in);
        EXPECT_EQ(dts_of(n.emitted, "video"), c.out);
        EXPECT_TRUE(n.log.contains(c.line)) << n.log.text();
    }

    // Not before the second has come.
    Normalizer n;
    auto v = make_video(n.channel);
    feed_dts(n, v, joined(steps(0, frame, 30), steps(9 * hour, frame, 25)));
    EXPECT_EQ(dts_of(n.emitted, "video"), steps(0, frame, 30));
    feed_dts(n, v, {9 * hour + 25 * frame});
    EXPECT_EQ(dts_of(n.emitted, "video"), steps(0, frame, 56));
}

// A source whose clock ran on while it sent nothing comes back as far ahead as it was
// away: no stray time, followed at once, and the timeline keeps the pause. The pause is
// real time of the test (at least what it sleeps), as on the air.
TEST(TSNormalizer, AStepAheadThatThePauseExplainsIsFollowedAtOnce) {
    Normalizer n;
    auto v = make_video(n.channel);
    feed_dts(n, v, steps(0, frame, 30));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cmd::ts_type const back = 29 * frame + 2 * 90000;
    feed_dts(n, v, steps(back, frame, 3));
    EXPECT_EQ(dts_of(n.emitted, "video"), joined(steps(0, frame, 30), steps(back, frame, 3)));
    auto const text = n.log.text();
    EXPECT_EQ(text.find("off the timeline"), std::string::npos) << text;
}

// The whole programme's clock jumps (a source restarted elsewhere): each stream holds
// what comes after the step until a second of its own packets confirms it, then goes on
// right after its last output; the streams take one shift and keep their distance, with
// no wait for the timer that makes a lone stream's shift common.
TEST(TSNormalizer, AProgrammeWideJumpIsFollowedByEveryStreamAfterASecond) {
    constexpr cmd::ts_type base = 3600 * 90000;
    for (cmd::ts_type const shift : {cmd::ts_type{2 * 3600 * 90000}, cmd::ts_type{-600 * 90000}}) {
        SCOPED_TRACE(shift);
        Normalizer n;
        auto v = make_video(n.channel);
        auto a = make_audio_tb(n.channel, "audio", {1, 90000});
        feed_tracks(n, {{v, base, frame, 50}, {a, base, 1800, 100}});
        cmd::ts_type const to = base + 50 * frame + shift;
        // Short of a second on either stream: nothing of the new timeline passes.
        feed_tracks(n, {{v, to, frame, 25}, {a, to, 1800, 50}});
        EXPECT_EQ(dts_of(n.emitted, "video"), steps(base, frame, 50));
        EXPECT_EQ(dts_of(n.emitted, "audio"), steps(base, 1800, 100));
        feed_tracks(n, {{v, to + 25 * frame, frame, 10}, {a, to + 50 * 1800, 1800, 20}});
        EXPECT_EQ(dts_of(n.emitted, "video"), steps(base, frame, 85));
        EXPECT_EQ(dts_of(n.emitted, "audio"), steps(base, 1800, 170));
        expect_logged(n.log, {"Detected timestamp jump in stream video", "Detected timestamp jump in stream audio"});
        // Everything the filter logged came before its output was read.
        auto const text = n.log.text();
        EXPECT_EQ(text.find("forcibly synced"), std::string::npos) << text;
        EXPECT_EQ(text.find("off the timeline"), std::string::npos) << text;
    }
}

// A damaged header that puts the presentation time before the decoding time, or more
// than a second after it: the picture is presented at its decoding time.
TEST(TSNormalizer, PresentationTimesFarFromTheDecodingTimeArePutOnIt) {
    Normalizer n;
    auto v = make_video(n.channel);
    for (auto [dts, offset] : std::vector<std::pair<cmd::ts_type, cmd::ts_offset_type>>{
             {0, 2 * frame}, {frame, 90001}, {2 * frame, -frame}, {3 * frame, 90000}})
        n.feed(make_packet(v, dts, 4, false, offset));
    n.end({v});
    std::vector<cmd::ts_offset_type> offsets;
    for (auto const& p : packets(n.emitted))
        offsets.push_back(p->pts_offset());
    EXPECT_EQ(offsets, (std::vector<cmd::ts_offset_type>{2 * frame, 0, 0, 90000}));
    EXPECT_TRUE(n.log.contains(": video: presentation time 90001 from the decoding time 3600, put on it"))
        << n.log.text();
}

TEST(TSNormalizer, SubtitlesFollowTheVideo) {
    Normalizer n(1, false);
    auto v = make_video(n.channel);
    auto s = make_subtitle(n.channel, "sub", {1, 1000});
    feed_dts(n, s, {10});  // no video yet: dropped
    feed_dts(n, v, {wrap33 - frame, 0});
    n.end({v});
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
        n.end({v});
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
        n.end({v});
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
        n.end({v});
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
    n.end({v});
    auto const all = packets(n.emitted);
    ASSERT_EQ(all.size(), 3u);
    // The video packet itself waits for its stream's timeline to be confirmed.
    EXPECT_EQ(all[2]->stream(), v);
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
    n.end({v});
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
        f->process(boost::intrusive_ptr<cmd::EndOfStream>(new cmd::EndOfStream(v.get())));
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
