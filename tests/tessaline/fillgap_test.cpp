#include "tessaline/fillgap.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "../utility/repeated_events.hpp"
#include "continuity_helpers.hpp"
#include "held_datagrams.hpp"
#include "starved_thread.hpp"
#include "tessaline/repeatpkt.hpp"
#include "tessaline/udpbacklog.hpp"

using namespace tessaline_test;

namespace {

using FillGapHarness = FilterHarness<tl::FillGap>;

// What the filter emitted after the stream description: dts and whether each is a
// substitute.
struct Out {
    std::vector<cmd::ts_type> dts;
    std::vector<bool> substitute;
};

Out out_of(FillGapHarness& h) {
    Out o;
    for (auto const& p : packets_of(h.emitted.messages())) {
        o.dts.push_back(p->dts());
        o.substitute.push_back(dynamic_cast<tl::details::FillGapPkt const*>(p.get()) ||
                               dynamic_cast<tl::RepeatPkt const*>(p.get()));
    }
    return o;
}

// The times of the substitutes among what the filter emitted.
std::vector<cmd::ts_type> substitutes_of(FillGapHarness& h) {
    auto const o = out_of(h);
    std::vector<cmd::ts_type> out;
    for (size_t i = 0; i < o.dts.size(); ++i)
        if (o.substitute[i])
            out.push_back(o.dts[i]);
    return out;
}

// A channel held as delivering whose packets never come is filled once eight timeouts
// passed since its last one, at `last`, from slot on; the module says so at WARNING.
void expect_filled_after_eight_timeouts(FillGapHarness& h, LogCapture& log, int timeout_ms,
                                        std::chrono::steady_clock::time_point last, cmd::ts_type slot) {
    ASSERT_TRUE(run_loop_until([&] { return !substitutes_of(h).empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - last, 8 * std::chrono::milliseconds(timeout_ms));
    EXPECT_EQ(substitutes_of(h).front(), slot);
    EXPECT_TRUE(
        log.contains("nothing came for " + std::to_string(8 * timeout_ms) + " ms while the source delivered; filled"))
        << log.text();
}

TEST(FillGap, ASilentStreamIsFilledByTheTimerFromTheSlotAfterItsLastPacket) {
    FillGapHarness h("", 200, 0, 0);
    auto const v = raw_video_stream();
    h.feed(v);
    feed_packets(h, v, ticks(0, 36000, 3600));
    // 200 ms of stream time is 18000 ticks, five pictures, at each pass.
    ASSERT_TRUE(run_loop_until([&] { return h.emitted.messages().size() >= 1 + 11 + 10; }));
    auto const o = out_of(h);
    auto expected = ticks(0, 36000, 3600);
    auto const filled = ticks(39600, 72000, 3600);
    expected.insert(expected.end(), filled.begin(), filled.end());
    EXPECT_EQ(std::vector(o.dts.begin(), o.dts.begin() + 21), expected);
    auto const packets = packets_of(h.emitted.messages());
    for (size_t i = 11; i < 21; ++i) {
        EXPECT_TRUE(o.substitute[i]) << i;
        // Without a picture the last one is repeated.
        EXPECT_EQ(packets[i]->data(), packets[10]->data()) << i;
    }
}

std::vector<cmd::ts_type> joined(std::vector<cmd::ts_type> a, std::vector<cmd::ts_type> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FillGap, AGapRevealedByAPacketIsFilledBeforeItAndThePacketKept) {
    struct Case {
        char const* what;
        bool audio;
        int forward_shift_ms;
        std::vector<cmd::ts_type> in;
        std::vector<cmd::ts_type> out;
    } const cases[] = {
        {"audio three steps ahead", true, 0, {0, 1920 * 4}, {0, 1920, 3840, 5760, 7680}},
        // 7200 lies within the allowed offset of 7300: that slot is the packet's own.
        {"off the step grid", false, 0, {0, 7300}, {0, 3600, 7300}},
        // A repeat at 7200 would come only half a step before the packet.
        {"half a step off the grid", false, 0, {0, 9000}, {0, 3600, 9000}},
        {"a jump below the forward allowance", false, 2000, {0, 183599}, joined(ticks(0, 180000, 3600), {183599})},
        {"a jump of the forward allowance is a shift", false, 2000, {0, 183600}, {0, 183600}},
        {"a jump beyond an hour is a broken timestamp", false, 0, {0, 90000 * 7200}, {0, 90000 * 7200}},
    };
    for (auto const& c : cases) {
        FillGapHarness h("", 60000, 0, c.forward_shift_ms);
        auto const si = c.audio ? boost::intrusive_ptr<cmd::StreamInfo const>(raw_audio_stream())
                                : boost::intrusive_ptr<cmd::StreamInfo const>(raw_video_stream());
        h.feed(si);
        feed_packets(h, si, c.in, c.audio ? 4096 : 4);
        ASSERT_TRUE(h.emitted.wait_for(1 + c.out.size())) << c.what;
        auto const o = out_of(h);
        EXPECT_EQ(o.dts, c.out) << c.what;
        for (size_t i = 0; i < o.substitute.size(); ++i)
            EXPECT_EQ(o.substitute[i], i != 0 && i + 1 != o.substitute.size()) << c.what << " " << i;
    }
}

TEST(FillGap, SilenceFillsAudioGaps) {
    FillGapHarness h("", 60000, 0, 0);
    auto const a = raw_audio_stream();
    h.feed(a);
    feed_packets(h, a, {0, 1920 * 2}, 4096);
    ASSERT_TRUE(h.emitted.wait_for(4));
    auto const fill = packets_of(h.emitted.messages())[1];
    ASSERT_TRUE(dynamic_cast<tl::details::FillGapPkt const*>(fill.get()));
    EXPECT_EQ(std::string(fill->data().first, fill->data().second), std::string(4096, '\0'));
}

TEST(FillGap, LatePacketsAreDroppedUnlessTheyJumpBackFarEnough) {
    struct Case {
        int backward_shift_ms;
        std::vector<cmd::ts_type> out;
    } const cases[] = {
        {0, {0, 3600, 7200}},
        {10, {0, 3600, 6200, 9800}},
    };
    for (auto const& c : cases) {
        FillGapHarness h("", 60000, c.backward_shift_ms, 0);
        auto const v = raw_video_stream();
        h.feed(v);
        // Expected 7200; 6200 is 1000 ticks late, beyond the allowed 450.
        feed_packets(h, v, {0, 3600, 6200, c.backward_shift_ms ? 9800 : 7200});
        ASSERT_TRUE(h.emitted.wait_for(1 + c.out.size()));
        h.feed(new cmd::EndOfStream(v.get()));
        ASSERT_TRUE(h.emitted.wait_for(2 + c.out.size()));
        EXPECT_EQ(dts_list(h.emitted.messages()), c.out) << c.backward_shift_ms;
    }
}

// A stream whose time went back loses packets: the module says so at WARNING, naming
// itself and the stream, the first at once and the rest of the second with their count.
TEST(FillGap, DropsFromThePastAreReportedWithTheirCount) {
    LogCapture log;
    FillGapHarness h("", 60000, 0, 0);
    h.filter->set_name("fill");
    auto const v = raw_video_stream();
    h.feed(v);
    feed_packets(h, v, {180000, 183600, 0, 3600, 7200, 187200});
    ASSERT_TRUE(h.emitted.wait_for(4));
    EXPECT_EQ(dts_list(h.emitted.messages()), (std::vector<cmd::ts_type>{180000, 183600, 187200}));
    EXPECT_TRUE(log.contains("[WARNING] {fill} fill: v: drop pkt from past, accepted_pts 0, expected_pts 187200"))
        << log.text();
    EXPECT_TRUE(run_loop_until([&] {
        return utility::test::reported_events(log.text(), R"(\[WARNING\] .*fill: v: drop pkt from past, .*)") == 3;
    })) << log.text();
}

using Packets = std::vector<boost::intrusive_ptr<cmd::MediaPacket const>>;

// A FillGap of 100 ms over a channel whose pictures v and sound a fell silent after two
// packets each, so that its timer fills them.
struct SilentChannel {
    explicit SilentChannel(int timeout_ms = 100) : h("", timeout_ms, 0, 0) {
        h.feed(v);
        h.feed(a);
        feed_packets(h, v, {0, 3600});
        feed_packets(h, a, {0, 1920}, 4096);
    }

    // The latest time emitted on the stream, substitutes included.
    cmd::ts_type last_of(cmd::StreamInfo const* si) {
        cmd::ts_type last = 0;
        for (auto const& p : packets_of(h.emitted.messages()))
            if (p->stream().get() == si)
                last = std::max(last, p->dts());
        return last;
    }

    // Half a second of fill on both streams, the passes under way done: the next slot of
    // the pictures and of the sound.
    std::pair<cmd::ts_type, cmd::ts_type> filled_slots() {
        EXPECT_TRUE(run_loop_until([&] { return last_of(v.get()) >= 45000 && last_of(a.get()) >= 45000; }));
        settled(h);
        return {last_of(v.get()) + 3600, last_of(a.get()) + 1920};
    }

    // Feeds the packets of the source's return and the ends of both streams: all that
    // came out, and where each returning packet went (a repeat later shares its payload).
    std::pair<std::vector<MessagePtr>, std::vector<cmd::ts_type>> come_back(Packets const& back) {
        for (auto const& p : back)
            h.feed(p);
        h.feed(new cmd::EndOfStream(v.get()));
        h.feed(new cmd::EndOfStream(a.get()));
        auto const msgs = settled(h);
        std::map<char const*, cmd::ts_type> first;
        for (auto const& p : packets_of(msgs))
            first.try_emplace(p->data().first, p->dts());
        std::vector<cmd::ts_type> placed;
        for (auto const& p : back) {
            auto const it = first.find(p->data().first);
            EXPECT_NE(it, first.end()) << p->stream()->name() << " " << p->dts() << " did not pass";
            placed.push_back(it == first.end() ? -1 : it->second);
        }
        return {msgs, placed};
    }

    FillGapHarness h;
    boost::intrusive_ptr<cmd::VideoStreamInfo const> const v = raw_video_stream("v");
    boost::intrusive_ptr<cmd::AudioStreamInfo const> const a = raw_audio_stream("a");
};

// A source whose timeline ahead left its pause out (TSNormalizer) comes back at the time
// it left, behind what the timer filled: its packets take the slots after the fill
// instead of being dropped, and both streams move on by the same shift. The sound comes
// with the pictures, or held up behind them (its decoder waits while the demuxer waits
// for the other decoder, on a loaded machine) while they deliver for longer than a
// timeout: it is not filled past where the pictures came back, and takes its slots
// there, moving nothing again (which would leave a hole in the pictures), also when the
// job stood still meanwhile.
TEST(FillGap, AFilledChannelThatComesBackBehindTheFillMovesOnTogether) {
    struct Case {
        char const* name;
        // Pictures that come one every 40 ms of the wall clock before the rest.
        int paced;
        cmd::ts_type sound_from;
        // The job stands still this long halfway through the paced pictures: its timers
        // come late, before the pictures held up meanwhile.
        int stands_still_ms = 0;
    };
    for (auto const& k : {Case{"sound with the pictures", 0, 3840}, Case{"sound held up behind the pictures", 18, 7200},
                          Case{"sound held up behind the pictures, the job standing still", 18, 7200, 500}}) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        SilentChannel c(200);
        // A few passes of both streams: 200 ms is 5 pictures and about 9.4 audio packets.
        ASSERT_TRUE(run_loop_until([&] { return c.last_of(c.v.get()) >= 43200 && c.last_of(c.a.get()) >= 42240; }));
        Packets paced;
        for (int i = 0; i < k.paced; ++i)
            paced.push_back(make_packet(c.v, 7200 + i * 3600));
        auto const start = std::chrono::steady_clock::now();
        size_t fed = 0;
        ASSERT_TRUE(run_loop_until([&] {
            if (fed < paced.size() && std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(40 * fed)) {
                c.h.feed(paced[fed++]);
                if (fed == paced.size() / 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(k.stands_still_ms));
            }
            return fed == paced.size();
        }));
        cmd::ts_type const v_next = 7200 + k.paced * 3600;
        Packets const rest{make_packet(c.v, v_next), make_packet(c.a, k.sound_from, 4096),
                           make_packet(c.v, v_next + 3600), make_packet(c.a, k.sound_from + 1920, 4096)};
        // Not a structured binding: clang's C++20 lets no lambda capture one.
        auto const returned = c.come_back(rest);
        auto const& msgs = returned.first;
        auto const& placed = returned.second;
        std::map<cmd::StreamInfo const*, std::vector<cmd::ts_type>> dts;
        for (auto const& p : packets_of(msgs))
            dts[p->stream().get()].push_back(p->dts());
        // Every returning packet passed, later than all that went before it, and no hole of
        // a step or more.
        for (auto const& [si, list] : dts) {
            auto const step = si == c.v.get() ? 3600 : 1920;
            for (size_t i = 1; i < list.size(); ++i) {
                EXPECT_GT(list[i], list[i - 1]) << si->name() << " " << i;
                EXPECT_LT(list[i] - list[i - 1], 2 * step) << si->name() << " " << i << ::testing::PrintToString(list);
            }
        }
        auto const shift = [&](size_t i) { return placed[i] - rest[i]->dts(); };
        EXPECT_GT(shift(2), 0);
        EXPECT_EQ(shift(2), shift(3)) << "pictures and sound keep together";
        // Sound of the pictures' time moves the channel on by less than a picture (no
        // picture repeated), whether it came with them or a second of them later.
        if (k.paced > 0) {
            EXPECT_LT(shift(2) - shift(0), 3600);
        }
        EXPECT_EQ(log.text().find("drop pkt from past"), std::string::npos) << log.text();
    }
}

// A source whose clock counted the pause comes back where the fill is, but its decoder
// first hands on its last pictures from before the pause, behind the fill: the channel
// moves on for the first of them, the sound of the same return, as far ahead, takes the
// move back, and the second picture held back takes the next slot. Nothing is dropped
// and the programme after them comes out at its own time.
TEST(FillGap, AReturnWhoseClockCountedThePauseTakesTheMoveBack) {
    LogCapture log;
    LogLevel level{"fillgap", utility::logger::NOTICE};
    SilentChannel c;
    auto const [v_slot, a_slot] = c.filled_slots();
    auto const placed = c.come_back({make_packet(c.v, 7200), make_packet(c.a, a_slot, 4096), make_packet(c.v, 10800),
                                     make_packet(c.v, v_slot + 7200), make_packet(c.a, a_slot + 1920, 4096)})
                            .second;
    EXPECT_EQ(placed, (std::vector<cmd::ts_type>{v_slot, a_slot, v_slot + 3600, v_slot + 7200, a_slot + 1920}));
    EXPECT_TRUE(log.contains(" a: back ") && log.contains(" s ahead of the filled time, its clock counted the pause"))
        << log.text();
    EXPECT_EQ(log.text().find("drop pkt from past"), std::string::npos) << log.text();
}

// The same return, with the sound back at its time for longer than a timeout before the
// pictures that the decoder held back come (a decoder that waits for a key frame): the
// pictures move the channel on, and the sound, now that far ahead of its slot, takes the
// move back instead of being filled again for as long as the pause.
TEST(FillGap, SoundAlreadyBackTakesBackTheMoveOfPicturesHeldBackLonger) {
    LogCapture log;
    LogLevel level{"fillgap", utility::logger::NOTICE};
    SilentChannel c;
    auto const [v_slot, a_slot] = c.filled_slots();
    // Eight packets of sound are 15360 ticks, more than the timeout's 9000.
    Packets back;
    std::vector<cmd::ts_type> expected;
    for (cmd::ts_type i = 0; i < 8; ++i) {
        back.push_back(make_packet(c.a, a_slot + i * 1920, 4096));
        expected.push_back(a_slot + i * 1920);
    }
    for (auto const& [pts, placed] : {std::pair<cmd::ts_type, cmd::ts_type>{7200, v_slot}, {10800, v_slot + 3600}}) {
        back.push_back(make_packet(c.v, pts));
        expected.push_back(placed);
    }
    for (cmd::ts_type const t : {a_slot + 8 * 1920, a_slot + 9 * 1920}) {
        back.push_back(make_packet(c.a, t, 4096));
        expected.push_back(t);
    }
    back.push_back(make_packet(c.v, v_slot + 7200));
    expected.push_back(v_slot + 7200);
    auto const returned = c.come_back(back);
    EXPECT_EQ(returned.second, expected);
    // No burst of silence: the sound goes on from its last packet without a substitute.
    size_t sound_fills = 0;
    bool back_started = false;
    for (auto const& p : packets_of(returned.first))
        if (p->stream() == c.a && p->dts() >= a_slot) {
            back_started = true;
            sound_fills += dynamic_cast<tl::details::FillGapPkt const*>(p.get()) != nullptr;
        }
    EXPECT_TRUE(back_started);
    EXPECT_EQ(sound_fills, 0u);
    EXPECT_EQ(log.text().find("drop pkt from past"), std::string::npos) << log.text();
}

// On a loaded machine a stream's packets may be held up behind the other stream's (its
// decoder waits while the demuxer waits for the other decoder), longer than the timeout
// on the wall clock. While the other stream delivers and is less than a timeout ahead, the
// held-up stream is not filled; its packets, when they come, all pass at their own times,
// and nothing of the other stream moves. Once the whole channel is silent it is filled.
TEST(FillGap, AStreamHeldUpWhileTheOtherDeliversIsNotFilledByTheClock) {
    FillGapHarness h("", 300, 0, 0);
    auto const v = raw_video_stream("v");
    auto const a = raw_audio_stream("a");
    h.feed(v);
    h.feed(a);
    feed_packets(h, v, {0});
    // Sound comes slower than real time, a packet every 50 ms, for two timeouts of the wall
    // clock: 12 packets, 0.26 s of stream time.
    auto const start = std::chrono::steady_clock::now();
    cmd::ts_type a_next = 0;
    ASSERT_TRUE(run_loop_until([&] {
        auto const due = start + std::chrono::milliseconds(50 * (a_next / 1920));
        if (std::chrono::steady_clock::now() >= due && a_next < 12 * 1920) {
            h.feed(make_packet(a, a_next, 4096));
            a_next += 1920;
        }
        return a_next == 12 * 1920 && std::chrono::steady_clock::now() >= due;
    }));
    settled(h);
    auto const substitutes = [&] { return substitutes_of(h).size(); };
    EXPECT_EQ(substitutes(), 0u);
    // The held-up pictures come, and pass at their own times.
    feed_packets(h, v, {3600, 7200, 10800});
    h.feed(make_packet(a, a_next, 4096));
    auto const msgs = settled(h);
    EXPECT_EQ(substitutes(), 0u);
    std::vector<cmd::ts_type> v_out, a_out;
    for (auto const& p : packets_of(msgs))
        (p->stream() == v ? v_out : a_out).push_back(p->dts());
    EXPECT_EQ(v_out, (std::vector<cmd::ts_type>{0, 3600, 7200, 10800}));
    EXPECT_EQ(a_out, ticks(0, 12 * 1920, 1920));
    // Then the whole channel falls silent: both are filled on time.
    ASSERT_TRUE(run_loop_until([&] { return substitutes() >= 2; }));
}

// Once a job that stood still runs again, its source's reader takes what waited in its
// input at once, and one decoder works through it slower than the other: the pictures come
// here longer than a timeout behind the sound, which delivers faster than real time. While
// the reader took pictures within a timeout, or holds what it read (a full queue on the
// way), they are held up, not missing: nothing is filled, and they pass at their own times
// when they come. Once the reader takes no more pictures while the sound goes on, they are
// filled from the slot after the last one.
// A live channel whose reader keeps its record, its picture and sound streams described
// to the filter.
// A reader of a UDP input also counts what waits unread in its socket: backlog.
struct LiveChannel {
    std::shared_ptr<tl::SourceArrival> arrival;
    boost::intrusive_ptr<cmd::StreamInfo const> v;
    boost::intrusive_ptr<cmd::StreamInfo const> a;

    explicit LiveChannel(FillGapHarness& h, tl::SourceArrival::Backlog backlog = {})
        : arrival(std::make_shared<tl::SourceArrival>(std::move(backlog))) {
        boost::intrusive_ptr<cmd::Channel const> const channel(new cmd::ChannelImpl("live", arrival));
        v = new cmd::VideoStreamInfoImpl(channel, "v", "", 0, {1, 90000}, "", 16, 8, {25, 1}, {1, 1},
                                         AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
        a = new cmd::AudioStreamInfoImpl(channel, "a", "", 0, {1, 90000}, "", 48000, cmd::AudioLayout("stereo"),
                                         AV_SAMPLE_FMT_S16, {}, nullptr);
        h.feed(v);
        h.feed(a);
    }
};

TEST(FillGap, PicturesHeldUpBehindSoundWhileTheReaderTakesThemAreNotFilled) {
    using Media = tl::SourceArrival::Media;
    enum class Reader { takes_both, holds, takes_sound };
    struct Case {
        char const* what;
        Reader reader;
    } const cases[] = {{"the reader takes pictures", Reader::takes_both},
                       {"the reader holds what it read", Reader::holds}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FillGapHarness h("", 200, 0, 0);
        LiveChannel const live(h);
        auto const& arrival = live.arrival;
        auto const& v = live.v;
        auto const& a = live.a;
        arrival->arrived(Media::pictures);
        feed_packets(h, v, {0});
        // Four packets of sound (85 ms) every 40 ms of the wall clock, the reader doing
        // meanwhile what it does, until done.
        cmd::ts_type a_next = 0;
        auto const pace = [&](Reader reader, auto done) {
            auto next = std::chrono::steady_clock::now();
            return run_loop_until([&] {
                auto const now = std::chrono::steady_clock::now();
                if (now >= next) {
                    if (reader == Reader::takes_both)
                        arrival->arrived(Media::pictures);
                    if (reader != Reader::holds) {
                        arrival->arrived(Media::sound);
                        arrival->waiting();
                    }
                    for (int i = 0; i < 4; ++i, a_next += 1920)
                        h.feed(make_packet(a, a_next, 4096));
                    next = now + std::chrono::milliseconds(40);
                }
                return done();
            });
        };
        auto const substitutes = [&] { return substitutes_of(h); };
        // Three timeouts: the sound gets 1.3 s ahead.
        auto const start = std::chrono::steady_clock::now();
        ASSERT_TRUE(
            pace(c.reader, [&] { return std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(600); }));
        settled(h);
        EXPECT_EQ(substitutes(), std::vector<cmd::ts_type>{});
        // The held-up pictures come.
        auto const pictures = ticks(0, 36000, 3600);
        arrival->arrived(Media::pictures);
        arrival->waiting();
        feed_packets(h, v, std::vector(pictures.begin() + 1, pictures.end()));
        auto const msgs = settled(h);
        EXPECT_EQ(substitutes(), std::vector<cmd::ts_type>{});
        std::vector<cmd::ts_type> v_out;
        for (auto const& p : packets_of(msgs))
            if (p->stream() == v)
                v_out.push_back(p->dts());
        EXPECT_EQ(v_out, pictures);
        // The source's pictures end; its sound goes on.
        ASSERT_TRUE(pace(Reader::takes_sound, [&] { return !substitutes().empty(); }));
        EXPECT_EQ(substitutes().front(), 39600);
    }
}

// A source back from an outage whose packets are held on the way for longer than a
// timeout (TSNormalizer confirms a source that started again over a second of them, a
// decoder waits for a key frame) while its reader takes pictures and sound again: the
// fill stops once the reader delivers, and the returning packets follow on from where the
// fill was, with no second fill before them; also when the last picture from before the
// pause came first, on its own. What never comes is filled after eight timeouts.
TEST(FillGap, AReturnHeldOnTheWayIsNotFilledOverWhileTheReaderTakesIt) {
    using Media = tl::SourceArrival::Media;
    enum class Return { held, last_picture_first, never, waits_in_socket };
    struct Case {
        char const* what;
        Return back;
    } const cases[] = {{"nothing back yet", Return::held},
                       {"the last picture from before the pause first", Return::last_picture_first},
                       {"nothing ever comes", Return::never},
                       {"the reader had no turn, what came waits in its socket", Return::waits_in_socket}};
    // Long enough that a test thread held up by a loaded machine takes the socket's
    // datagrams within the eight timeouts after which a channel is filled regardless.
    constexpr int timeout_ms = 500;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        bool const last_picture_first = c.back == Return::last_picture_first;
        bool const in_socket = c.back == Return::waits_in_socket;
        LogCapture log;
        HeldDatagrams socket;
        FillGapHarness h("", timeout_ms, 0, 0);
        LiveChannel const live(h, [backlog = tl::UdpBacklog(socket.port())] { return backlog.bytes(); });
        auto const& arrival = live.arrival;
        auto const& v = live.v;
        auto const& a = live.a;
        arrival->arrived(Media::pictures);
        arrival->arrived(Media::sound);
        feed_packets(h, v, {0, 3600});
        feed_packets(h, a, {0, 1920}, 4096);
        // The source falls silent: its reader waits, and the whole channel is filled.
        arrival->waiting();
        auto const last_of = [&](cmd::StreamInfo const* si) {
            cmd::ts_type last = 0;
            for (auto const& p : packets_of(h.emitted.messages()))
                if (p->stream().get() == si)
                    last = std::max(last, p->dts());
            return last;
        };
        ASSERT_TRUE(run_loop_until([&] { return last_of(v.get()) >= 90000 && last_of(a.get()) >= 90000; }));
        // The source is back: its reader takes pictures and sound every 40 ms of the wall
        // clock, for three timeouts, while nothing of them comes here yet; or it took the
        // first of them and had no turn since, the rest waiting in its socket.
        arrival->arrived(Media::pictures);
        arrival->arrived(Media::sound);
        arrival->waiting();
        if (in_socket)
            socket.send(20);
        if (last_picture_first)
            h.feed(make_packet(v, 7200));
        settled(h);
        auto const substitutes = [&] { return substitutes_of(h).size(); };
        size_t const filled = substitutes();
        cmd::ts_type const v_slot = last_of(v.get()) + 3600;
        auto const start = std::chrono::steady_clock::now();
        auto next = start;
        auto const reader_takes = [&](auto done) {
            return run_loop_until([&] {
                auto const now = std::chrono::steady_clock::now();
                if (now >= next && !in_socket) {
                    arrival->arrived(Media::pictures);
                    arrival->arrived(Media::sound);
                    arrival->waiting();
                    next = now + std::chrono::milliseconds(40);
                }
                return done();
            });
        };
        ASSERT_TRUE(reader_takes(
            [&] { return std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(3 * timeout_ms); }));
        settled(h);
        EXPECT_EQ(substitutes(), filled);
        if (c.back == Return::never) {
            ASSERT_TRUE(reader_takes([&] { return substitutes() > filled; }));
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8 * timeout_ms - 100));
            continue;
        }
        // The held packets come: the pictures take the slots right after the last one out,
        // and the sound, still held, is filled up to there at most.
        // (A returning packet moved on to its slot passes as a repeat of itself.)
        cmd::ts_type const own = last_picture_first ? 10800 : 7200;
        if (in_socket) {
            // The reader takes what waited, the pictures and the sound of the same datagrams.
            socket.take();
            arrival->arrived(Media::pictures);
            arrival->arrived(Media::sound);
            arrival->waiting();
        }
        Packets const back{make_packet(v, own), make_packet(v, own + 3600)};
        for (auto const& p : back)
            h.feed(p);
        auto const msgs = settled(h);
        std::vector<cmd::ts_type> v_after;
        size_t filled_after = 0;
        for (auto const& p : packets_of(msgs)) {
            bool const returned = std::any_of(back.begin(), back.end(),
                                              [&](auto const& b) { return b->data().first == p->data().first; });
            if (p->stream() == v && p->dts() >= v_slot)
                v_after.push_back(p->dts());
            filled_after += p->dts() >= v_slot && !returned;
        }
        EXPECT_EQ(v_after, (std::vector<cmd::ts_type>{v_slot, v_slot + 3600}));
        EXPECT_EQ(filled_after, 0u);
        EXPECT_EQ(log.text().find("drop pkt from past"), std::string::npos) << log.text();
    }
}

// A channel that nothing reached for three timeouts while its source's reader held what it
// read (a full queue on the way), or took new input at every look: the pipeline stood
// still, not the source, and nothing is filled; what was held up then passes at its own
// times. Once the reader waits a timeout for its input, the channel is filled on time
// from the slot after its last picture.
TEST(FillGap, AChannelWhoseSourceDeliversIsNotFilledWhileThePipelineStandsStill) {
    struct Case {
        char const* what;
        bool takes_input;  // the reader takes new input every 50 ms; else it holds one
    } const cases[] = {{"the reader holds what it read", false}, {"the reader takes new input", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FillGapHarness h("", 200, 0, 0);
        auto const arrival = std::make_shared<tl::SourceArrival>();
        boost::intrusive_ptr<cmd::StreamInfo const> const v(
            new cmd::VideoStreamInfoImpl(new cmd::ChannelImpl("live", arrival), "v", "", 0, {1, 90000}, "", 16, 8,
                                         {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr));
        h.feed(v);
        arrival->arrived();
        feed_packets(h, v, ticks(0, 36000, 3600));
        auto const start = std::chrono::steady_clock::now();
        auto next_look = start;
        ASSERT_TRUE(run_loop_until([&] {
            auto const now = std::chrono::steady_clock::now();
            if (c.takes_input && now >= next_look) {
                arrival->arrived();
                arrival->waiting();
                next_look = now + std::chrono::milliseconds(50);
            }
            return now >= start + std::chrono::milliseconds(600);
        }));
        auto const substitutes = [&] {
            size_t n = 0;
            for (auto const& p : packets_of(h.emitted.messages()))
                n += dynamic_cast<tl::RepeatPkt const*>(p.get()) != nullptr;
            return n;
        };
        settled(h);
        EXPECT_EQ(substitutes(), 0u);
        feed_packets(h, v, ticks(39600, 72000, 3600));
        settled(h);
        EXPECT_EQ(substitutes(), 0u);
        EXPECT_EQ(dts_list(h.emitted.messages()), ticks(0, 72000, 3600));
        arrival->waiting();
        ASSERT_TRUE(run_loop_until([&] { return substitutes() >= 1; }));
        auto const out = packets_of(h.emitted.messages());
        auto const first = std::find_if(out.begin(), out.end(), [](auto const& p) {
            return dynamic_cast<tl::RepeatPkt const*>(p.get()) != nullptr;
        });
        ASSERT_NE(first, out.end());
        EXPECT_EQ((*first)->dts(), 75600);
    }
}

// The source's reader waits a timeout and more for its input while what the source sent
// waits unread in the reader's socket: the thread that takes it had no turn on a loaded
// machine, the source delivered, and nothing is filled; what the reader then takes passes
// at its own times. What waits there and is never taken is filled after eight timeouts,
// from the slot after the last picture.
TEST(FillGap, AChannelWhoseSourcesBytesWaitInItsReadersSocketIsNotFilled) {
    struct Case {
        char const* what;
        bool taken;
    } const cases[] = {{"the reader takes them", true}, {"they are never taken", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        HeldDatagrams socket;
        FillGapHarness h("", 200, 0, 0);
        LiveChannel const live(h, [backlog = tl::UdpBacklog(socket.port())] { return backlog.bytes(); });
        auto const& arrival = live.arrival;
        auto const& v = live.v;
        arrival->arrived(tl::SourceArrival::Media::pictures);
        feed_packets(h, v, ticks(0, 36000, 3600));
        auto const last = std::chrono::steady_clock::now();
        arrival->waiting();
        socket.send(20);
        auto const substitutes = [&] { return substitutes_of(h); };
        ASSERT_TRUE(
            run_loop_until([&] { return std::chrono::steady_clock::now() >= last + std::chrono::milliseconds(600); }));
        settled(h);
        EXPECT_EQ(substitutes(), std::vector<cmd::ts_type>{});
        if (!c.taken) {
            expect_filled_after_eight_timeouts(h, log, 200, last, 39600);
            continue;
        }
        socket.take();
        arrival->arrived(tl::SourceArrival::Media::pictures);
        arrival->waiting();
        feed_packets(h, v, ticks(39600, 72000, 3600));
        settled(h);
        EXPECT_EQ(substitutes(), std::vector<cmd::ts_type>{});
        EXPECT_EQ(dts_list(h.emitted.messages()), ticks(0, 72000, 3600));
    }
}

// The source's reader goes on taking input that never reaches the filter (pictures its
// decoder cannot decode): after eight timeouts the channel is filled all the same, from
// the slot after its last picture.
TEST(FillGap, WhatTheSourceGivesButNeverReachesTheFilterIsFilledAfterEightTimeouts) {
    LogCapture log;
    FillGapHarness h("", 100, 0, 0);
    auto const arrival = std::make_shared<tl::SourceArrival>();
    boost::intrusive_ptr<cmd::StreamInfo const> const v(
        new cmd::VideoStreamInfoImpl(new cmd::ChannelImpl("live", arrival), "v", "", 0, {1, 90000}, "", 16, 8, {25, 1},
                                     {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr));
    h.feed(v);
    arrival->arrived();
    auto const last = std::chrono::steady_clock::now();
    feed_packets(h, v, {0});
    expect_filled_after_eight_timeouts(h, log, 100, last, 3600);
}

// The source's reader waits a timeout and more for its input while its thread, runnable,
// gets no turn on a saturated CPU: what the source sent has passed into the input's own
// buffers (FFmpeg's), where no look into the kernel finds it, and the source delivers.
// Nothing is filled while the reader is starved, and what it takes once it runs passes at
// its own times; a reader that never runs is filled after eight timeouts. One asleep in
// its read beside the same busy thread waits for its source: it is filled on time.
TEST(FillGap, AChannelWhoseReaderIsStarvedOfCpuIsNotFilled) {
    using Media = tl::SourceArrival::Media;
    using Does = StarvedThread::Does;
    // Long enough that a test thread held up by a loaded machine feeds the reader's
    // pictures within the eight timeouts after which a channel is filled regardless.
    constexpr int timeout_ms = 500;
    enum class Reader { let_run, never_runs, asleep };
    struct Case {
        char const* what;
        Reader reader;
    } const cases[] = {{"starved, then let run", Reader::let_run},
                       {"starved and never run", Reader::never_runs},
                       {"asleep in its read", Reader::asleep}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FillGapHarness h("", timeout_ms, 0, 0);
        LiveChannel const live(h);
        auto const& arrival = live.arrival;
        auto const& v = live.v;
        arrival->arrived(Media::pictures);
        feed_packets(h, v, ticks(0, 36000, 3600));
        auto const last = std::chrono::steady_clock::now();
        // Once it runs, the reader takes pictures from its input, on its own thread, and
        // hands them on: the test feeds them.
        StarvedThread reader(c.reader == Reader::asleep ? Does::sleeps_in_a_read : Does::works,
                             [&] { arrival->arrived(Media::pictures); });
        arrival->read_on(reader.tid());
        arrival->waiting();
        auto const substitutes = [&] { return substitutes_of(h); };
        if (c.reader == Reader::never_runs) {
            expect_filled_after_eight_timeouts(h, log, timeout_ms, last, 39600);
            continue;
        }
        if (c.reader == Reader::asleep) {
            ASSERT_TRUE(run_loop_until([&] { return !substitutes().empty(); }));
            EXPECT_LT(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(8 * timeout_ms));
            EXPECT_EQ(substitutes().front(), 39600);
            EXPECT_EQ(log.text().find("while the source delivered; filled"), std::string::npos) << log.text();
            continue;
        }
        ASSERT_TRUE(run_loop_until(
            [&] { return std::chrono::steady_clock::now() >= last + std::chrono::milliseconds(3 * timeout_ms); }));
        settled(h);
        EXPECT_EQ(substitutes(), std::vector<cmd::ts_type>{});
        reader.let_run();
        ASSERT_TRUE(run_loop_until([&] { return reader.done(); }));
        feed_packets(h, v, ticks(39600, 72000, 3600));
        settled(h);
        EXPECT_EQ(substitutes(), std::vector<cmd::ts_type>{});
        EXPECT_EQ(dts_list(h.emitted.messages()), ticks(0, 72000, 3600));
    }
}

// The whole job stood still (its event loop did not run) for longer than the timeout while
// the source's reader waited in a read: the pass that comes late finds the reader silent
// as long, but the input holds what the source sent meanwhile. The reader gets its turn
// before the silence counts, and what it read then passes without a fill, whether its
// thread runs again at once or only after more than a moment of confirmation (a quarter
// timeout) on a machine still loaded.
TEST(FillGap, AJobThatStoodStillGivesItsReaderATurnBeforeASilenceCounts) {
    for (int const resumes_after_ms : {100, 1000}) {
        SCOPED_TRACE(resumes_after_ms);
        FillGapHarness h("", 2000, 0, 0);
        auto const arrival = std::make_shared<tl::SourceArrival>();
        boost::intrusive_ptr<cmd::StreamInfo const> const v(
            new cmd::VideoStreamInfoImpl(new cmd::ChannelImpl("live", arrival), "v", "", 0, {1, 90000}, "", 16, 8,
                                         {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr));
        h.feed(v);
        feed_packets(h, v, ticks(0, 36000, 3600));
        settled(h);
        arrival->waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        // The late pass runs; then the reader takes what waited for it and the pipeline
        // brings it.
        auto const resumed = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_loop_until(
            [&] { return std::chrono::steady_clock::now() >= resumed + std::chrono::milliseconds(resumes_after_ms); }));
        arrival->arrived();
        arrival->waiting();
        feed_packets(h, v, ticks(39600, 72000, 3600));
        auto const msgs = settled(h);
        EXPECT_EQ(dts_list(msgs), ticks(0, 72000, 3600));
    }
}

TEST(FillGap, PacketsWithoutTimestampsOrOfOtherKindsPassAndUnknownStreamsAreDropped) {
    FillGapHarness h("", 50, 0, 0);
    auto const v = raw_video_stream();
    h.feed(v);
    auto const no_dts = make_packet(v, AV_NOPTS_VALUE);
    auto const data =
        make_packet(new cmd::DataStreamInfoImpl(make_channel(), "d", "", 0, {1, 90000}, "", {}, nullptr), 5);
    h.feed(no_dts);
    h.feed(data);
    h.feed(make_packet(raw_audio_stream("never described"), 5, 4096));
    h.feed(new cmd::EndOfStream(v.get()));
    ASSERT_TRUE(h.emitted.wait_for(4));
    auto const msgs = h.emitted.messages();
    EXPECT_EQ(msgs[1].get(), no_dts.get());
    EXPECT_EQ(msgs[2].get(), data.get());
    EXPECT_TRUE(dynamic_cast<cmd::EndOfStream const*>(msgs[3].get()));
}

TEST(FillGap, AnEndedStreamIsNotFilled) {
    FillGapHarness h("", 50, 0, 0);
    auto const v = raw_video_stream();
    h.feed(v);
    feed_packets(h, v, {0, 3600});
    h.feed(new cmd::EndOfStream(v.get()));
    ASSERT_TRUE(h.emitted.wait_for(4));
    // Several timeouts pass on the event loop without a fill.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    run_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(h.emitted.messages().size(), 4u);
}

TEST(FillGap, APictureFillsSilentVideoInTheStreamsFormat) {
    ScratchDir dir;
    auto const png = (dir.path / "red.png").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i color=red:size=4x4 -frames:v 1 " + png).c_str()),
              0);
    FillGapHarness h(png, 100, 0, 0);
    auto const v = raw_video_stream("v", 16, 8);
    h.feed(v);
    feed_packets(h, v, {0, 3600}, 16 * 8 * 3 / 2);
    ASSERT_TRUE(run_loop_until([&] { return h.emitted.messages().size() >= 3 + 2; }));
    auto const packets = packets_of(h.emitted.messages());
    auto const* fill = dynamic_cast<tl::details::FillGapPkt const*>(packets[2].get());
    ASSERT_TRUE(fill);
    EXPECT_TRUE(fill->is_keyframe());
    EXPECT_EQ(fill->dts(), 7200);
    ASSERT_EQ(fill->data().second, 16u * 8 * 3 / 2);
    // Red in limited-range YUV: luma about 81.
    EXPECT_NEAR(static_cast<uint8_t>(fill->data().first[0]), 81, 2);
}

TEST(FillGap, TheReportCountsSubstitutesPerStreamAndResetsOnReading) {
    FillGapHarness h("", 60000, 0, 0);
    h.filter->set_name("gap");
    // Named as AVRenum names its streams: a dot is part of the name, not a path.
    auto const v = raw_video_stream("renum.source.v.0");
    auto const a = raw_audio_stream("renum.source.a.0");
    h.feed(v);
    h.feed(a);
    feed_packets(h, v, {0, 3600 * 4});
    ASSERT_TRUE(h.emitted.wait_for(2 + 5));
    auto const first = module_request(h.filter, "lost");
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.head.find("Content-Type: application/json"), std::string::npos);
    boost::property_tree::ptree report;
    std::istringstream in(first.body);
    boost::property_tree::read_json(in, report);
    using path = boost::property_tree::ptree::path_type;
    EXPECT_EQ(report.size(), 3u) << first.body;
    EXPECT_EQ(report.get<std::string>(path("renum.source.v.0", '/')), "3") << first.body;
    EXPECT_EQ(report.get<std::string>(path("renum.source.a.0", '/')), "0") << first.body;
    EXPECT_FALSE(report.get<std::string>("time").empty());
    EXPECT_NE(first.body.find("    \"renum.source.v.0\": \"3\""), std::string::npos) << first.body;
    EXPECT_NE(module_request(h.filter, "lost").body.find("\"renum.source.v.0\": \"0\""), std::string::npos);
    EXPECT_EQ(module_request(h.filter, "lost", "POST").status, 404);
    EXPECT_EQ(module_request(h.filter, "other").status, 404);
}

TEST(FillGap, TheFactoryKeepsDefaultsAndRefusesBadValues) {
    EXPECT_TRUE(tl::flowassembler::create_FillGap(ModuleParams("").ctx));
    for (char const* bad : {"timeout 1s", "timeout 0", "allow_backward_shift -1", "allow_forward_shift 2.5"})
        EXPECT_THROW(tl::flowassembler::create_FillGap(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
