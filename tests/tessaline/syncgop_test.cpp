/*
 * Feeds tl::SyncGop stream descriptions, packets, cues and ends, and checks the GopSlice messages
 * that come out: where they are cut, what they hold and when they leave. Many tests compare slices
 * as text made by describe, others as sets of stream names. A test has to wait for the filter
 * before it reads; settle does this with a StopAll, so the tests with several inputs schedule a
 * marker instead, as a StopAll would end their channel. The absence test replaces the filter's
 * clock, and several tests read the log for the line that tells why slices were held or left
 * without a stream.
 */
#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "hls_test_helpers.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/syncgop.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

using SlicePtr = boost::intrusive_ptr<cmd::GopSlice const>;

// Rounds to the nearest millisecond. The cast cuts toward zero, so the half is added away from
// zero: 1.6 ms becomes 2.1 and then 2, and -1.6 ms becomes -2.1 and then -2.
int ms_of(tl::RationalTs t) {
    return static_cast<int>(boost::rational_cast<double>(t * 1000L) + (t < 0 ? -0.5 : 0.5));
}

// "[k0,k1) name@ms name@ms ..." with times in milliseconds.
std::string describe(cmd::GopSlice const& s) {
    // The bounds are the slice's own times and the packets show their dts, which need not share an
    // origin: in the fixture below the channel starts at 10 s, so a slice printed as [10000,12000)
    // holds packets from 0 to 1500.
    std::string out = "[" + std::to_string(ms_of(s._ts)) + "," + std::to_string(ms_of(s._ts + s._duration)) + ")";
    for (auto const& p : s._packets)
        out += " " + p->stream()->name() + "@" + std::to_string(ms_of(tl::get_dts(p)));
    return out;
}

// The fixture for one filter on one channel. The stream makers feed a description and return it,
// at and run feed packets in milliseconds, and slices, described and stops wait before they read
// the output.
class SyncGopTest : public ::testing::Test {
protected:
    explicit SyncGopTest(bool cue_frame = false, std::vector<std::string> const& streams = {},
                         std::chrono::milliseconds first_slice_wait = tl::SyncGop::start_wait)
        : gop(cue_frame, streams, tl::SpliceHorizon{}, first_slice_wait) {}

    boost::intrusive_ptr<cmd::StreamInfo const> video(std::string const& name) {
        return announce(make_video(channel, name));
    }
    boost::intrusive_ptr<cmd::StreamInfo const> audio(std::string const& name = "a") {
        return announce(make_audio(channel, name));
    }
    boost::intrusive_ptr<cmd::StreamInfo const> subtitle(std::string const& name) {
        return announce(
            new cmd::SubtitleStreamInfoImpl(channel, name, "webvtt", 0, {1, 1000}, 0, 0, "", "", {}, nullptr));
    }
    boost::intrusive_ptr<cmd::StreamInfo const> data(std::string const& name) {
        return announce(new cmd::DataStreamInfoImpl(channel, name, "scte_35", 0, {1, 1000}, "", {}, nullptr));
    }
    // Feeds the description alone. The channel message is not sent here, so a test that needs the
    // filter to see it feeds channel itself.
    boost::intrusive_ptr<cmd::StreamInfo const> announce(boost::intrusive_ptr<cmd::StreamInfo const> s) {
        gop.feed(s);
        return s;
    }

    // A packet of the stream at that many milliseconds.
    void at(boost::intrusive_ptr<cmd::StreamInfo const> const& s, int ms, bool kf = false) {
        // Converts to the stream's own time base: 500 ms is 45000 in 1/90000 and 500 in 1/1000.
        // The product is taken in 64 bits and before the divisions, so that neither overflow nor
        // early rounding shifts the time.
        gop.feed(make_packet(s, ms * int64_t{s->tb().denominator()} / 1000 / s->tb().numerator(), 4, kf));
    }
    // Packets every 500 ms from..to of each stream in turn; video key frames at the times in kf.
    void run(std::vector<std::pair<boost::intrusive_ptr<cmd::StreamInfo const>, std::vector<int>>> const& streams,
             int from, int to) {
        // Time is the outer loop, so the streams advance together and at equal times come in the
        // order listed. Both ends are included. A key frame time outside from..to, or off the 500
        // ms grid, has no effect in that call, which lets successive calls pass the same list.
        for (int ms = from; ms <= to; ms += 500)
            for (auto const& [s, kf] : streams)
                at(s, ms, std::find(kf.begin(), kf.end(), ms) != kf.end());
    }
    void cue(boost::intrusive_ptr<cmd::StreamInfo const> const& s, int ms, bool out) {
        gop.feed(new cmd::CutCue(s, ms * int64_t{s->tb().denominator()} / 1000, out));
    }
    void end(boost::intrusive_ptr<cmd::StreamInfo const> const& s) { gop.feed(new cmd::EndOfStream(s.get())); }

    // Waits until the filter handled everything fed before.
    virtual void wait() { settle(gop); }

    // Returns all slices since the filter was made, not just new ones. Tests therefore expect
    // growing counts, or look at back() for the latest.
    std::vector<SlicePtr> slices() {
        wait();
        return of_type<cmd::GopSlice>(gop.emitted.messages());
    }
    std::vector<std::string> described() {
        std::vector<std::string> out;
        for (auto const& s : slices())
            out.push_back(describe(*s));
        return out;
    }
    size_t stops() {
        wait();
        return of_type<cmd::Stop>(gop.emitted.messages()).size();
    }

    // Starts at 10000000 in 1/1000000, that is 10 s, which is why the slices of this fixture print
    // 10000 ms above their packets.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel("ch", 10000000, {1, 1000000});
    FilterHarness<tl::SyncGop> gop;
};

TEST_F(SyncGopTest, SliceLeavesOnceEveryStreamWentPastItsEnd) {
    auto v = video("v");
    auto a = audio();
    run({{v, {0, 2000, 4000}}, {a, {}}}, 0, 2000);
    // Both streams have reached 2000, the end of the first slice, and the picture is now beyond
    // it. The sound's last packet lies exactly on the end, which is not past it, so nothing may
    // leave until its packet at 2500.
    at(v, 2500);
    EXPECT_TRUE(slices().empty());
    at(a, 2500);
    auto const out = slices();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(describe(*out[0]), "[10000,12000) v@0 a@0 v@500 a@500 v@1000 a@1000 v@1500 a@1500");
    EXPECT_EQ(out[0]->_duration, tl::RationalTs(2));
    EXPECT_FALSE(out[0]->_cut || out[0]->_cue || out[0]->_is_discontinuity);
    EXPECT_TRUE(out[0]->_packets.front()->is_keyframe());
}

TEST_F(SyncGopTest, OnlyKeyFramesCommonToAllVideoStreamsBoundSlices) {
    auto x = video("x");
    auto y = video("y");
    // The key frames of x at 1000 and 2000 and that of y at 1500 have no partner in the other
    // stream. Only 0 and 3000 are common, so one slice of 3 s comes out, released by the packets
    // at 3500.
    run({{x, {0, 1000, 2000, 3000}}, {y, {0, 1500, 3000}}}, 0, 3500);
    auto const out = described();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with("[10000,13000) x@0 y@0 x@500")) << out[0];
}

// A live channel one of whose streams stops while the others come: slices go on without
// it once it has delivered nothing for 3 s (cut at the sound's packets, a GOP apart, while
// no video comes), it is told once as it goes and once as it is back, and it rejoins at its
// next packet, a video stream at its next key frame. A channel whose streams all pause
// misses none. Each phase feeds, every 500 ms of media, a packet of each stream it names
// (a key frame every 2 s), at the wall time of that media plus the pauses before it.
TEST(SyncGopAbsence, SlicesGoOnWithoutAStreamThatStoppedAndItRejoinsAtItsNextPacket) {
    // A stretch of media time in which just the named streams deliver. The pause moves the wall
    // clock and leaves the media times alone.
    struct Phase {
        int from_ms;
        int to_ms;
        std::vector<std::string> streams;
        int paused_before_ms = 0;
    };
    struct Case {
        char const* what;
        std::vector<std::string> video;
        std::vector<Phase> phases;
        // Each slice as "[start,end) the streams it holds -those it was cut without as missing".
        std::vector<std::string> slices;
        // The lines told, in order, each once.
        std::vector<std::string> told;
    };
    // The first 10 s have all streams in each case, so the cases with the streams v and a share
    // these five slices.
    std::vector<std::string> const before = {"[0,2000) a v", "[2000,4000) a v", "[4000,6000) a v", "[6000,8000) a v",
                                             "[8000,10000) a v"};
    auto const with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), before.begin(), before.end());
        return more;
    };
    // With the sound last seen at 10000, its absence counts from wall time 13000, and the slice
    // from 10000 still holds that last packet. Sound returns at 20500, hence 10.5 s missing.
    // Pictures also return at 20500 but must wait for the key frame at 22000, hence 12.0 s, and
    // the slice from 20000 has none of them. No case lists a slice from 28000 to 30000: the feed
    // stops at 30000, so no packet lies past its end.
    Case const cases[] = {
        {"the sound stops for 10 s",
         {"v"},
         {{0, 10000, {"v", "a"}}, {10500, 20000, {"v"}}, {20500, 30000, {"v", "a"}}},
         with({"[10000,12000) a v", "[12000,14000) v -a", "[14000,16000) v -a", "[16000,18000) v -a",
               "[18000,20000) v -a", "[20000,22000) a v", "[22000,24000) a v", "[24000,26000) a v",
               "[26000,28000) a v"}),
         {"stream a has delivered nothing for 3.0 s while the others came: slices leave without it until it comes back",
          "stream a is back after 10.5 s missing: slices carry it again"}},
        {"the pictures stop for 10 s, and come back between key frames",
         {"v"},
         {{0, 10000, {"v", "a"}}, {10500, 20000, {"a"}}, {20500, 30000, {"v", "a"}}},
         with({"[10000,12000) a v", "[12000,14000) a -v", "[14000,16000) a -v", "[16000,18000) a -v",
               "[18000,20000) a -v", "[20000,22000) a -v", "[22000,24000) a v", "[24000,26000) a v",
               "[26000,28000) a v"}),
         {"stream v has delivered nothing for 3.0 s", "stream v is back after 12.0 s missing"}},
        {"one of two video streams stops for 10 s",
         {"v", "w"},
         {{0, 10000, {"v", "w", "a"}}, {10500, 20000, {"v", "a"}}, {20500, 30000, {"v", "w", "a"}}},
         {"[0,2000) a v w", "[2000,4000) a v w", "[4000,6000) a v w", "[6000,8000) a v w", "[8000,10000) a v w",
          "[10000,12000) a v w", "[12000,14000) a v -w", "[14000,16000) a v -w", "[16000,18000) a v -w",
          "[18000,20000) a v -w", "[20000,22000) a v -w", "[22000,24000) a v w", "[24000,26000) a v w",
          "[26000,28000) a v w"},
         {"stream w has delivered nothing for 3.0 s", "stream w is back after 12.0 s missing"}},
        {"the whole channel pauses 10 s",
         {"v"},
         {{0, 10000, {"v", "a"}}, {10500, 30000, {"v", "a"}, 10000}},
         with({"[10000,12000) a v", "[12000,14000) a v", "[14000,16000) a v", "[16000,18000) a v", "[18000,20000) a v",
               "[20000,22000) a v", "[22000,24000) a v", "[24000,26000) a v", "[26000,28000) a v"}),
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        std::atomic<int64_t> now_ms{0};
        tl::SyncGop::Absence absence;
        absence.live_only = false;
        // The filter's idea of now is the test's counter, so ten seconds of silence take no real
        // time. The counter is declared before the filter and so outlives it, as the function
        // holds a reference to it.
        absence.now = [&] { return tl::SyncGop::Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
        FilterHarness<tl::SyncGop> gop(false, std::vector<std::string>{}, tl::SpliceHorizon{},
                                       std::chrono::milliseconds(0), absence);
        auto const channel = make_channel();
        std::map<std::string, boost::intrusive_ptr<cmd::StreamInfo const>> streams;
        for (auto const& name : c.video)
            streams[name] = make_video(channel, name);
        streams["a"] = make_audio(channel, "a");
        for (auto const& [name, s] : streams)
            gop.feed(s);
        int paused = 0;
        for (auto const& phase : c.phases) {
            // Pauses add up over the phases. In the last case the media time 10500 comes at wall
            // time 20500, and as no stream delivered in between, none may be told as absent.
            paused += phase.paused_before_ms;
            for (int ms = phase.from_ms; ms <= phase.to_ms; ms += 500) {
                now_ms = ms + paused;
                for (auto const& name : phase.streams) {
                    auto const& s = streams.at(name);
                    bool const video = name != "a";
                    gop.feed(make_packet(s, ms * int64_t{s->tb().denominator()} / 1000, 4, video && ms % 2000 == 0));
                }
                // Lets the filter handle this step before the clock moves on. Otherwise packets
                // still queued could be judged by a later time than the one they came at, and the
                // absence would start at a different slice.
                settle(gop);
            }
        }
        std::vector<std::string> got;
        for (auto const& slice : of_type<cmd::GopSlice>(gop.emitted.messages())) {
            // A set sorts the names, so the expected lines do not depend on the order of the
            // packets in the slice.
            std::set<std::string> names;
            for (auto const& p : slice->_packets)
                names.insert(p->stream()->name());
            std::string line = "[" + std::to_string(ms_of(slice->_ts)) + "," +
                               std::to_string(ms_of(slice->_ts + slice->_duration)) + ")";
            for (auto const& n : names)
                line += " " + n;
            for (auto const& n : slice->_missing)
                line += " -" + n;
            got.push_back(line);
            // A slice starts with its first packet, as one cut at a key frame does.
            EXPECT_EQ(tl::get_dts(slice->_packets.front()), slice->_ts) << line;
        }
        EXPECT_EQ(got, c.slices);
        auto const text = log.text();
        size_t at = 0;
        for (auto const& line : c.told) {
            // Searching from the previous line's place checks the order, and the second search,
            // from just behind the match, checks that the line was told once.
            auto const found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << text;
            EXPECT_EQ(text.find(line, found + 1), std::string::npos) << line << "\n" << text;
            at = found;
        }
        if (c.told.empty()) {
            // With nothing expected the loop above checks nothing, so the absence line is looked
            // for here.
            EXPECT_EQ(text.find("has delivered nothing"), std::string::npos) << text;
        }
    }
}

// Packets that never make a slice fill the queue, which resets past its limit; the line
// says what held the slices back.
TEST(SyncGopQueue, OutgrownQueueResetsNamingWhatHeldTheSlicesBack) {
    using Packet = std::function<boost::intrusive_ptr<cmd::MediaPacketImpl>(int i)>;
    auto channel = make_channel();
    auto x = make_video(channel, "x");
    auto y = make_video(channel, "y");
    auto a = make_audio(channel, "a");
    // In each case something different keeps a slice from leaving. The sound packets are flagged
    // as key frames but belong to no video stream. The packets of x and y are all key frames, yet
    // x takes the odd and y the even milliseconds, so no time is shared. In the last, x has a key
    // frame every 50 ms, but the configured stream delivers nothing.
    struct Case {
        char const* what;
        std::vector<std::string> configured;
        std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> described;
        Packet packet;
        char const* reason;
    } const cases[] = {
        {"sound alone",
         {},
         {a},
         [&](int i) { return make_packet(a, i * 90, 4, true); },
         "(no video key frame to cut at)"},
        {"key frames never common",
         {},
         {x, y},
         [&](int i) { return make_packet(i % 2 ? x : y, i * 90, 4, true); },
         "(no two key frame times common to every video stream)"},
        {"a configured stream that never comes",
         {"late"},
         {x},
         [&](int i) { return make_packet(x, i * 90, 4, i % 50 == 0); },
         "(no packet past the slice's end from late)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FilterHarness<tl::SyncGop> gop(false, c.configured);
        for (auto const& s : c.described)
            gop.feed(s);
        // The bound is inclusive, so one packet more than queue_limit is fed, which is what it
        // takes to go past the limit.
        for (int i = 0; i <= static_cast<int>(tl::SyncGop::queue_limit); ++i)
            gop.feed(c.packet(i));
        settle(gop);
        EXPECT_TRUE(of_type<cmd::GopSlice>(gop.emitted.messages()).empty());
        EXPECT_TRUE(log.contains(std::string("packet queue too long, resetting... ") + c.reason)) << log.text();
    }
}

TEST_F(SyncGopTest, ChannelOfOnlyKeyFramesNeverSlices) {
    auto v = video("v");
    // 250 packets, 40 ms apart and all key frames. Though each could be a place to cut, no slice
    // is expected.
    for (int ms = 0; ms < 10000; ms += 40)
        at(v, ms, true);
    EXPECT_TRUE(slices().empty());
}

TEST(SyncGopStreams, ConfiguredNamesTakePartUntilTheirKindIsKnown) {
    struct Case {
        std::string configured;
        std::string announced_as;  // "", "sub" or "data"
        size_t slices;
    };
    // The picture alone would give one slice, from 0 to 2000, released by its packet at 2500. A
    // configured name nobody describes holds it back. Described as a subtitle the name stops
    // holding it, as subtitles do without being configured, while a data description leaves the
    // hold in place.
    for (auto const& c : std::vector<Case>{{"never", "", 0}, {"extra", "sub", 1}, {"extra", "data", 0}, {"", "", 0}}) {
        FilterHarness<tl::SyncGop> gop(false, std::vector<std::string>{c.configured});
        auto channel = make_channel();
        auto v = make_video(channel, "v");
        gop.feed(v);
        if (c.announced_as == "sub")
            gop.feed(new cmd::SubtitleStreamInfoImpl(channel, c.configured, "webvtt", 0, {1, 1000}, 0, 0, "", "", {},
                                                     nullptr));
        if (c.announced_as == "data")
            gop.feed(new cmd::DataStreamInfoImpl(channel, c.configured, "scte_35", 0, {1, 1000}, "", {}, nullptr));
        for (int ms = 0; ms <= 2500; ms += 500)
            gop.feed(make_packet(v, ms * 90, 4, ms % 2000 == 0));
        settle(gop);
        EXPECT_EQ(of_type<cmd::GopSlice>(gop.emitted.messages()).size(), c.slices) << c.configured << c.announced_as;
    }
}

// Sound first described after slices left without it: told once, unless the streams key
// named it (then the slices waited for it).
TEST(SyncGopStreams, AStreamDescribedAfterSlicesLeftWithoutItIsTold) {
    struct Case {
        std::vector<std::string> configured;
        bool told;
    };
    for (auto const& c : std::vector<Case>{{{}, true}, {{"v", "a"}, false}}) {
        SCOPED_TRACE(c.told ? "unnamed" : "named");
        LogCapture log;
        FilterHarness<tl::SyncGop> gop(false, c.configured);
        auto const channel = make_channel();
        auto const v = make_video(channel, "v");
        gop.feed(v);
        // Key frames fall at 0, 2000, 4000 and 6000. The slices from 0 and 2000 can leave, but the
        // one from 4000 ends at 6000, the last packet fed, and nothing lies past it. That gives
        // the 2 slices in the expected line.
        for (int ms = 0; ms <= 6000; ms += 40)
            gop.feed(make_packet(v, ms * 90, 4, ms % 2000 == 0));
        auto const a = make_audio(channel, "a");
        // Described twice on purpose: the line must still be told once.
        gop.feed(a);
        gop.feed(a);
        for (int ms = 0; ms <= 6000; ms += 20)
            gop.feed(make_packet(a, ms * 48));
        settle(gop);
        std::string const line =
            "stream a was described after 2 slices had left without it: they lack it (a file job names its "
            "streams in the streams key)";
        std::string const text = log.text();
        // Counts the occurrences instead of testing for one, so that a repeated line fails too.
        size_t told = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++told;
        EXPECT_EQ(told, c.told ? 1U : 0U) << text;
    }
}

// Three branches joined (two picture encoders, each with its cue companion, and the
// sound): the first slice waits for the branch that has described nothing yet, the sound of
// a live job that dropped its first pictures or of a file whose pictures all came first,
// and leaves with it; one that never describes a stream holds it for the wait alone, and
// the line says so.
TEST(SyncGopStart, TheFirstSliceWaitsForEveryInputToDescribeAStream) {
    // The flags choose what happens after the pictures: their end, the sound's arrival, or the end
    // of the job. With neither sound nor job end, only the wait can release the first slice.
    struct Case {
        char const* what;
        bool pictures_end;  // the picture streams end, and the channel's Stop comes, before the sound is described
        bool sound_comes;
        std::vector<std::string> first;  // the streams of the first slice
        bool job_ends = false;           // the job's StopAll comes before the wait's end
    } const cases[] = {
        {"sound described after two slices of pictures", false, true, {"enc_audio", "enc_hd", "enc_sd"}},
        {"sound described after the end of the pictures", true, true, {"enc_audio", "enc_hd", "enc_sd"}},
        {"sound never described", false, false, {"enc_hd", "enc_sd"}},
        {"sound never described, the job ends", true, false, {"enc_hd", "enc_sd"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Where the sound or the job's end should release the slices, the wait is a minute, so
        // that it cannot run out first and hide a failure. Where the wait itself is tested it is
        // 200 ms.
        FilterHarness<tl::SyncGop> gop(false, std::vector<std::string>{}, tl::SpliceHorizon{},
                                       std::chrono::milliseconds(c.sound_comes || c.job_ends ? 60000 : 200));
        // One input for each of the two picture encoders and one for the sound. Only the first two
        // describe a stream before the checks begin.
        for (int i = 0; i < 3; ++i)
            gop.filter->add_input();
        // Everything fed so far handled, without the StopAll of settle, which ends the channel.
        auto const handled = [&] {
            // Scheduled behind the messages already fed, so once it has run they were handled and
            // the output can be read.
            std::atomic<bool> done = false;
            gop.filter->schedule([&] { done = true; });
            EXPECT_TRUE(eventually([&] { return done.load(); }));
            return of_type<cmd::GopSlice>(gop.emitted.messages());
        };
        auto const channel = make_channel();
        gop.feed(channel);
        std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> pictures;
        for (auto const* name : {"enc_hd", "enc_sd"}) {
            // The companion of each picture stream is described as well. It must not pass for an
            // input of its own: four streams are now described for three inputs, yet the line
            // expected below still counts one input that described none.
            gop.feed(
                new cmd::DataStreamInfoImpl(channel, std::string(name) + ".data", "", 0, {1, 90000}, "", {}, nullptr));
            pictures.push_back(make_video(channel, name));
            gop.feed(pictures.back());
        }
        // The last packet is at 4480 and the key frames are at 0, 2000 and 4000. Two slices are
        // thus complete, and a third, from 4000, can only be closed by an end.
        for (int ms = 0; ms <= 4500; ms += 40)
            for (auto const& v : pictures)
                gop.feed(make_packet(v, ms * 90, 4, ms % 2000 == 0));
        if (c.pictures_end) {
            for (auto const& v : pictures)
                gop.feed(new cmd::EndOfStream(v.get()));
            gop.feed(new cmd::Stop(channel));
        }
        if (c.job_ends) {
            // The pictures have ended and their Stop has come, but neither releases a slice while
            // an input has described nothing.
            EXPECT_TRUE(handled().empty());
            MessagePtr const job_end(new cmd::StopAll);
            // One StopAll for each of the three inputs. They close the third slice as well, hence
            // three slices and a single Stop.
            for (int i = 0; i < 3; ++i)
                gop.feed(job_end);
            ASSERT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(gop.emitted.messages()).empty(); }));
            EXPECT_EQ(of_type<cmd::GopSlice>(gop.emitted.messages()).size(), 3u);
            EXPECT_EQ(of_type<cmd::Stop>(gop.emitted.messages()).size(), 1u);
        } else if (!c.sound_comes) {
            // Polls until a slice is out, which here takes the 200 ms wait to expire.
            ASSERT_TRUE(run_loop_until([&] { return !handled().empty(); }));
            EXPECT_TRUE(
                log.contains("the first slice leaves (its wait ran out) while 1 of 3 inputs described no "
                             "stream (those described: enc_hd, enc_sd): a stream described later is "
                             "missing from it"))
                << log.text();
        } else {
            // Two slices of pictures are complete by now, so an empty output shows that the
            // undescribed sound is what holds them.
            EXPECT_TRUE(handled().empty());
            auto const a = make_audio(channel, "enc_audio");
            gop.feed(a);
            for (int ms = 0; ms <= 4500; ms += 20)
                gop.feed(make_packet(a, ms * 48));
            if (c.pictures_end) {
                // The sound at 4500 has passed 2000 and 4000, which frees two slices. The third
                // and the Stop fed earlier both wait for the sound, the last stream still open,
                // and come with its end.
                EXPECT_EQ(handled().size(), 2u);
                EXPECT_EQ(of_type<cmd::Stop>(gop.emitted.messages()).size(), 0u);
                gop.feed(new cmd::EndOfStream(a.get()));
            }
            ASSERT_EQ(handled().size(), c.pictures_end ? 3u : 2u);
            if (c.pictures_end) {
                EXPECT_EQ(of_type<cmd::Stop>(gop.emitted.messages()).size(), 1u);
            }
        }
        auto const slices = of_type<cmd::GopSlice>(gop.emitted.messages());
        ASSERT_FALSE(slices.empty());
        EXPECT_EQ(slices.front()->_ts, tl::RationalTs(0));
        // When the sound came, no slice may lack it, so all are checked. Otherwise the first one
        // is enough.
        for (auto const& slice : c.sound_comes ? slices : decltype(slices){slices.front()}) {
            std::set<std::string> names;
            for (auto const& p : slice->_packets)
                names.insert(p->stream()->name());
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), c.first) << describe(*slice);
        }
    }
}

// The file examples that join several encoders in one SyncGop, as they stand: a branch
// slow to describe its stream (here the sound, described only after every picture of every
// quality came, as on a busy machine) still has its packets in every slice, and nothing of
// the file is left out.
TEST(SyncGopExamples, AStreamDescribedLateStillHasItsPacketsInEverySlice) {
    struct Case {
        std::string example;
        std::vector<std::string> videos;
        std::string sound;
    };
    for (auto const& c : std::vector<Case>{{"logo-overlay-hls.info", {"enc_hd", "enc_sd"}, "enc_audio"},
                                           {"file-hls.info", {"enc_hd", "enc_sd"}, "enc_audio"},
                                           {"hw-ladder-hls.info", {"enc_hd", "enc_sd"}, "enc_audio"},
                                           {"subtitles-burn-hls.info", {"enc_v"}, "enc_a"}}) {
        SCOPED_TRACE(c.example);
        boost::property_tree::ptree info;
        boost::property_tree::read_info(TESSALINE_SOURCE_DIR "/examples/" + c.example, info);
        // Built by the factory from the example's own slices section, so the keys in the example
        // file are tested along with the filter.
        auto gop = fa::create_SyncGop(fa::FactoryContext{nullptr, &info.get_child("stream.main.slices"), ""});
        Emitted emitted;
        emitted.connect_to(*gop);
        auto const channel = make_channel();
        gop->process(channel);
        constexpr int film_ms = 8000;
        std::map<std::string, size_t> fed;
        for (auto const& name : c.videos) {
            auto const v = make_video(channel, name);
            gop->process(v);
            // Each quality is fed whole and ended before the next stream is described, the hardest
            // order for a slice that needs all of them. Over 8000 ms this gives 200 packets for
            // each picture stream and 400 for the sound, counted in fed.
            for (int ms = 0; ms < film_ms; ms += 40, ++fed[name])
                gop->process(make_packet(v, ms * 90, 4, ms % 2000 == 0));
            gop->process(new cmd::EndOfStream(v.get()));
        }
        auto const a = make_audio(channel, c.sound);
        gop->process(a);
        for (int ms = 0; ms < film_ms; ms += 20, ++fed[c.sound])
            gop->process(make_packet(a, ms * 48));
        gop->process(new cmd::EndOfStream(a.get()));
        gop->process(new cmd::StopAll);
        ASSERT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(emitted.messages()).empty(); }));

        auto const slices = of_type<cmd::GopSlice>(emitted.messages());
        ASSERT_FALSE(slices.empty());
        EXPECT_EQ(slices.front()->_ts, tl::RationalTs(0));
        std::map<std::string, size_t> sliced;
        for (auto const& slice : slices) {
            std::set<std::string> names;
            for (auto const& p : slice->_packets) {
                names.insert(p->stream()->name());
                ++sliced[p->stream()->name()];
            }
            // As many names in the slice as streams fed means that none is absent from it.
            EXPECT_EQ(names.size(), fed.size()) << describe(*slice);
        }
        // Equal counts for each stream show that no packet was dropped or sliced twice, the tail
        // closed by the ends included.
        EXPECT_EQ(sliced, fed);
    }
}

TEST_F(SyncGopTest, SubtitleAndDataPacketsAreSlicedButHoldNothingBack) {
    auto v = video("v");
    auto s = subtitle("s");
    auto d = data("d");
    // Neither stream gets past 2000, yet the slice leaves on the picture alone. Both packets are
    // fed before any picture and still come out in time order, behind the picture of the same
    // time.
    at(s, 0);
    at(d, 1000);
    run({{v, {0, 2000}}}, 0, 2500);
    auto const out = described();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "[10000,12000) v@0 s@0 v@500 v@1000 d@1000 v@1500");
}

TEST_F(SyncGopTest, PacketLateForItsSliceIsDropped) {
    auto v = video("v");
    auto a = audio();
    run({{v, {0, 2000, 4000}}, {a, {}}}, 0, 2500);
    // The packets at 2500 have already released the slice up to 2000, so this one has no slice to
    // go to. It must not turn up in the next slice either, which starts at 2000.
    at(a, 1000);
    run({{v, {0, 2000, 4000}}, {a, {}}}, 3000, 4500);
    auto const out = described();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "[12000,14000) v@2000 a@2000 v@2500 a@2500 v@3000 a@3000 v@3500 a@3500");
}

TEST_F(SyncGopTest, EndedVideoStreamNoLongerHoldsSlicesBack) {
    auto x = video("x");
    auto y = video("y");
    auto a = audio();
    run({{x, {0, 2000, 4000, 6000}}, {y, {0, 2000}}, {a, {}}}, 0, 2500);
    // From here on only x decides the boundaries: 4000 and 6000 are key frames of x alone. The
    // packets y delivered before its end, at 2000 and 2500, still belong in the second slice.
    end(y);
    run({{x, {0, 2000, 4000, 6000}}, {a, {}}}, 3000, 6500);
    auto const out = described();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[1].starts_with("[12000,14000) x@2000 y@2000 a@2000 x@2500 y@2500 a@2500 x@3000 a@3000")) << out[1];
    EXPECT_TRUE(out[2].starts_with("[14000,16000) x@4000 a@4000")) << out[2];
}

TEST_F(SyncGopTest, SecondChannelIsDropped) {
    gop.feed(channel);
    // The first channel is passed on and stays the only one; the comparison below is by pointer.
    gop.feed(make_channel("other"));
    settle(gop);
    auto channels = of_type<cmd::Channel>(gop.emitted.messages());
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0], channel);
}

TEST(SyncGopCues, MatchWithinFortyMillisecondsOfTheirBoundary) {
    struct Case {
        int ms;
        bool out;
        std::string cut;  // the slice marked as cut, or "" for none
    };
    // Boundaries lie at 0, 2000, 4000 and 6000. A cue out marks the slice that starts at its
    // boundary, a cue in the slice that ends there: out at 2030 is 30 ms from 2000 and marks the
    // slice from 2000, in at 3980 is 20 ms from 4000 and marks that same slice. At 2050 and 3950
    // the distance is 50 ms, and nothing is marked.
    for (auto const& c : std::vector<Case>{{2030, true, "[2000,4000)"},
                                           {1970, true, "[2000,4000)"},
                                           {2050, true, ""},
                                           {3980, false, "[2000,4000)"},
                                           {2000, false, "[0,2000)"},
                                           {3950, false, ""}}) {
        FilterHarness<tl::SyncGop> gop(false, std::vector<std::string>{});
        auto v = make_video(make_channel(), "v");
        gop.feed(v);
        boost::intrusive_ptr<cmd::Cue const> cue(new cmd::CutCue(v, c.ms * 90, c.out));
        gop.feed(cue);
        for (int ms = 0; ms <= 6500; ms += 500)
            gop.feed(make_packet(v, ms * 90, 4, ms % 2000 == 0));
        settle(gop);
        std::string cut;
        for (auto const& s : of_type<cmd::GopSlice>(gop.emitted.messages()))
            if (s->_cut) {
                // Fails when a second slice is marked, so one cue cuts at most once.
                EXPECT_TRUE(cut.empty()) << c.ms;
                cut = describe(*s).substr(0, describe(*s).find(')') + 1);
                EXPECT_EQ(s->_out_of_network, c.out);
                EXPECT_EQ(s->_cue, cue);
            }
        EXPECT_EQ(cut, c.cut) << c.ms << (c.out ? " out" : " in");
    }
}

// Against the slowest stream, at 10 s here: a cue farther ahead than the horizon, and a
// break start whose break every stream has passed, cut nothing and say so.
TEST(SyncGopCues, ACueBeyondTheHorizonOrWhoseBreakIsOverCutsNothing) {
    // The picture stands at 10 s when the cue comes. The cue at 611 s is 601 s ahead, past the
    // horizon of 600. A break from 5 s lasting 4 s ended at 9 s, which is warned of; one lasting
    // 30 s runs until 35 s, so its start is late but draws no warning, and neither does a late
    // return.
    struct Case {
        char const* what;
        int ms, duration_ms;
        bool out;
        bool cut, warned;
    } const cases[] = {
        {"ahead within the horizon", 12000, 0, true, true, false},
        {"beyond the horizon", 10000 + 601000, 0, true, false, true},
        {"its break over", 5000, 4000, true, false, true},
        {"its break still running", 5000, 30000, true, false, false},
        {"a late return", 5000, 0, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FilterHarness<tl::SyncGop> gop(false, std::vector<std::string>{}, tl::SpliceHorizon{600});
        auto v = make_video(make_channel(), "v");
        gop.feed(v);
        // Puts the only stream at 10 s before the cue is fed, since the cue is judged against
        // where the streams stand.
        gop.feed(make_packet(v, 10000 * 90, 4, true));
        boost::intrusive_ptr<cmd::CutCue> cue(new cmd::CutCue(v, c.ms * int64_t{90}, c.out));
        cue->set_duration(c.duration_ms * int64_t{90});
        gop.feed(cue);
        for (int ms = 10500; ms <= 14500; ms += 500)
            gop.feed(make_packet(v, ms * 90, 4, ms % 2000 == 0));
        settle(gop);
        bool cut = false;
        for (auto const& s : of_type<cmd::GopSlice>(gop.emitted.messages()))
            cut |= s->_cut;
        EXPECT_EQ(cut, c.cut);
        if (c.warned) {
            EXPECT_TRUE(log.contains("[syncgop] [WARNING]")) << log.text();
        } else {
            // Flushed before reading: the absence of a warning proves nothing while lines may
            // still be waiting to be written.
            utility::logger::flush();
            EXPECT_EQ(log.text().find("[WARNING]"), std::string::npos) << log.text();
        }
    }
}

// The cue in marks the slice that ends at 4000 and the cue out the one that starts there, so one
// time cuts both neighbours. Only the first message is kept: the earlier slice carries it, and the
// later one is marked without a cue.
TEST_F(SyncGopTest, CueInAndOutAtOneTimeShareTheFirstMessage) {
    auto v = video("v");
    boost::intrusive_ptr<cmd::Cue const> in(new cmd::CutCue(v, 4000 * 90, false));
    gop.feed(in);
    gop.feed(new cmd::CutCue(v, 4000 * 90, true));
    run({{v, {0, 2000, 4000, 6000}}}, 0, 6500);
    auto const out = slices();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[1]->_cut);
    EXPECT_FALSE(out[1]->_out_of_network);
    EXPECT_EQ(out[1]->_cue, in);
    EXPECT_TRUE(out[2]->_cut);
    EXPECT_TRUE(out[2]->_out_of_network);
    EXPECT_FALSE(out[2]->_cue);
}

class SyncGopCueFrames : public SyncGopTest {
protected:
    SyncGopCueFrames() : SyncGopTest(true) {}

    // A renumbered packet; marked when it is the key frame an encoder forced at a cue.
    void renumbered(boost::intrusive_ptr<cmd::StreamInfo const> const& s, int ms, bool kf, bool marked) {
        // The inner packet is made at time 0 and the Delegate gives it its real time, so the
        // slices come out right only if the filter reads the outer packet's time and mark.
        gop.feed(new cmd::Delegate(make_packet(s, 0, 4, kf), s, ms * 90, marked));
    }
};

TEST_F(SyncGopCueFrames, MarkedKeyFrameDecidesWhateverTheCueTime) {
    auto v = video("v");
    // The cue lies a second from both 2000 and 4000, far outside the 40 ms a match by time allows.
    // The mark on the key frame at 4000 decides instead, and the slice from there takes the cue.
    boost::intrusive_ptr<cmd::Cue const> cue(new cmd::CutCue(v, 3000 * 90, true));
    gop.feed(cue);
    for (int ms = 0; ms <= 6500; ms += 500)
        renumbered(v, ms, ms % 2000 == 0, ms == 4000);
    auto const out = slices();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[1]->_cut);
    EXPECT_TRUE(out[2]->_cut);
    EXPECT_EQ(out[2]->_cue, cue);
}

TEST_F(SyncGopCueFrames, MarkOffEveryBoundaryBlocksLaterMatches) {
    auto v = video("v");
    gop.feed(new cmd::CutCue(v, 4000 * 90, true));
    // The mark at 1000 is on a packet that is no key frame and starts no slice. After it, even a
    // mark at 4000 that agrees with the cue's time must not cut.
    for (int ms = 0; ms <= 6500; ms += 500)
        renumbered(v, ms, ms % 2000 == 0, ms == 1000 || ms == 4000);
    for (auto const& s : slices())
        EXPECT_FALSE(s->_cut) << describe(*s);
}

TEST_F(SyncGopTest, EndOfTheLastStreamClosesEveryPendingSliceAndStopsOnce) {
    gop.feed(channel);
    auto v = video("v");
    auto a = audio();
    run({{v, {0, 2000, 4000}}, {a, {}}}, 0, 1000);
    // The sound stays at 1000 and has not ended, so it holds the slices back even after the
    // picture ends. Its own end then releases all three at once.
    run({{v, {0, 2000, 4000}}}, 1500, 4500);
    end(v);
    EXPECT_TRUE(slices().empty());
    end(a);
    auto const out = described();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "[10000,12000) v@0 a@0 v@500 a@500 v@1000 a@1000 v@1500");
    EXPECT_EQ(out[1], "[12000,14000) v@2000 v@2500 v@3000 v@3500");
    // No key frame follows, so the slice ends 40 ms after its last packet: 4500 becomes 4540.
    EXPECT_EQ(out[2], "[14000,14540) v@4000 v@4500");
    EXPECT_EQ(stops(), 1u);
    // The filter already sent a Stop when its last stream ended, so the channel's own adds no
    // second one.
    gop.feed(new cmd::Stop(channel));
    EXPECT_EQ(stops(), 1u);
    // The channel may go on: its next slices start at its next common key frames.
    run({{v, {6000, 8000}}, {a, {}}}, 6000, 8500);
    EXPECT_EQ(described().back(), "[16000,18000) v@6000 a@6000 v@6500 a@6500 v@7000 a@7000 v@7500 a@7500");
}

TEST_F(SyncGopTest, StopClosesPendingSlicesAndEndsTheChannelOnce) {
    auto v = video("v");
    run({{v, {0, 2000}}}, 0, 1500);
    // This key frame closes the first slice and opens another. Nothing has gone past 2000, so both
    // are still pending when the Stop comes, and the second lasts just the 40 ms of its single
    // packet.
    at(v, 2000, true);
    gop.feed(new cmd::Stop(channel));
    EXPECT_EQ(described(), std::vector<std::string>({"[10000,12000) v@0 v@500 v@1000 v@1500", "[12000,12040) v@2000"}));
    EXPECT_EQ(stops(), 1u);

    // A filter that was fed nothing before still passes the Stop on.
    FilterHarness<tl::SyncGop> idle(false, std::vector<std::string>{});
    idle.feed(new cmd::Stop(channel));
    settle(idle);
    EXPECT_EQ(of_type<cmd::Stop>(idle.emitted.messages()).size(), 1u);
}

// Fed by two branches (a copied sound beside an encoded picture), the channel's Stop comes
// once, through the faster branch: the slices the slower one still carries are not cut
// short by it, and the end of the last stream, or else the job's StopAll, ends the channel.
class SyncGopJoined : public SyncGopTest {
protected:
    // Its cases are on the channel's end: a branch that describes nothing lets the first
    // slice go at once.
    SyncGopJoined() : SyncGopTest(false, {}, std::chrono::milliseconds(0)) {
        // With two inputs the channel's Stop may come through one while the other still has
        // packets to bring.
        gop.filter->add_input();
        gop.filter->add_input();
    }

    // Without the StopAll of settle, which would end the channel here.
    void wait() override {
        std::atomic<bool> done = false;
        gop.filter->schedule([&] { done = true; });
        ASSERT_TRUE(eventually([&] { return done.load(); }));
    }
};

TEST_F(SyncGopJoined, StopThroughTheFasterBranchWaitsForTheEndOfTheSlowerOne) {
    gop.feed(channel);
    auto v = video("v");
    auto a = audio();
    // The sound comes whole, with its end and the Stop, before the first picture. Since v is
    // described and still open, the Stop is held, and the queued sound has to be in the slices the
    // pictures later bound.
    run({{a, {}}}, 0, 4500);
    end(a);
    gop.feed(new cmd::Stop(channel));
    run({{v, {0, 2000, 4000}}}, 0, 2500);
    EXPECT_EQ(stops(), 0u);
    run({{v, {0, 2000, 4000}}}, 3000, 4500);
    end(v);
    EXPECT_EQ(described(),
              std::vector<std::string>({"[10000,12000) v@0 a@0 v@500 a@500 v@1000 a@1000 v@1500 a@1500",
                                        "[12000,14000) v@2000 a@2000 v@2500 a@2500 v@3000 a@3000 v@3500 a@3500",
                                        "[14000,14540) v@4000 a@4000 v@4500 a@4500"}));
    EXPECT_EQ(stops(), 1u);
}

TEST_F(SyncGopJoined, StopHeldForAStreamThatNeverEndsGoesOnWithTheJobsStopAll) {
    gop.feed(channel);
    auto v = video("v");
    run({{v, {0, 2000}}}, 0, 2500);
    gop.feed(new cmd::Stop(channel));
    EXPECT_EQ(described(), std::vector<std::string>({"[10000,12000) v@0 v@500 v@1000 v@1500"}));
    EXPECT_EQ(stops(), 0u);
    // The job's StopAll comes through each input.
    MessagePtr const job_end(new cmd::StopAll);
    gop.feed(job_end);
    gop.feed(job_end);
    // The slice still pending is closed 40 ms after its last packet, and the Stop held since
    // before the job's end now goes out.
    EXPECT_EQ(described().back(), "[12000,12540) v@2000 v@2500");
    EXPECT_EQ(stops(), 1u);
}

TEST(SyncGopFactory, ReadsStreamNamesAndTheCueFrameFlag) {
    auto build = [](std::string const& info) { return make_module(fa::create_SyncGop, info); };
    // Stream names are taken from the keys, so one with a value is accepted too. Spaces around
    // true are ignored in cue_frame, while another word such as yes throws BadKey.
    EXPECT_TRUE(build("streams { v 1\n a \"\" }\ncue_frame \"\""));
    EXPECT_TRUE(build("cue_frame \" true \""));
    EXPECT_THROW(build("cue_frame yes"), tl::flowassembler::BadKey);
    // A named stream that never delivers holds every slice back.
    auto gop = build("streams { absent \"\" }");
    Emitted emitted;
    emitted.connect_to(*gop);
    auto v = make_video(make_channel(), "v");
    for (int ms = 0; ms <= 4500; ms += 500)
        gop->process(make_packet(v, ms * 90, 4, ms % 2000 == 0));
    gop->process(new cmd::StopAll);
    ASSERT_TRUE(emitted.wait_for(1));
    EXPECT_TRUE(of_type<cmd::GopSlice>(emitted.messages()).empty());
}

}  // namespace
