#include "tessaline/avrenum.hpp"

#include <atomic>
#include <functional>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/tsconvert.hpp"
#include "../utility/repeated_events.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AVRenum;

// A channel read from a live input, or from a file, whose reader keeps its record.
class ReadChannel : public cmd::ChannelImpl {
public:
    ReadChannel(cmd::ts_type start, bool live) : ChannelImpl("ch", start, {1, 1000000}) {
        if (!live)
            _arrival->reads_a_file();
    }
    std::shared_ptr<tl::SourceArrival const> arrival() const override { return _arrival; }

private:
    std::shared_ptr<tl::SourceArrival> _arrival = std::make_shared<tl::SourceArrival>();
};

// The channel, of a live input unless told otherwise, started ten seconds ago on the wall
// clock, in microseconds. The filter's clock is the wall clock (or, once frozen, the time
// it was frozen at) moved on by `ahead`, which a case advances as time going by.
struct Renum : FilterHarness<AVRenum> {
    explicit Renum(bool live = true)
        : FilterHarness<AVRenum>([this] { return now(); }), channel(new ReadChannel(started, live)) {
        filter->set_name("renum");
    }

    cmd::ts_type now() const { return frozen.value_or(tl::now_time_us()) + ahead; }

    // The re-issued description of s, fed first.
    StreamPtr announce(StreamPtr const& s) {
        feed(s);
        EXPECT_TRUE(drained(*this));
        auto const all = of_type<cmd::StreamInfo>(emitted.messages());
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)->name() == "renum." + s->name())
                return *it;
        ADD_FAILURE() << "no description for " << s->name();
        return nullptr;
    }

    MediaPktPtr feed_packet(MessagePtr const& p) {
        size_t const before = packets(emitted).size();
        feed(p);
        EXPECT_TRUE(drained(*this));
        auto const all = packets(emitted);
        return all.size() > before ? all.back() : nullptr;
    }

    template <class T>
    std::vector<boost::intrusive_ptr<T const>> emitted_of() {
        return of_type<T>(emitted.messages());
    }

    std::atomic<cmd::ts_type> ahead = 0;
    std::optional<cmd::ts_type> frozen;
    cmd::ts_type const started = tl::now_time_us() - 10000000;
    boost::intrusive_ptr<cmd::Channel const> channel;
    LogCapture log;
    LogLevel level{"avrenum", utility::logger::DEBUG};
};

TEST(AVRenum, DescriptionsAreReissuedUnderTheModulesName) {
    Renum r;
    auto v = make_video(r.channel);
    auto a = make_audio(r.channel);
    auto s = make_subtitle(r.channel);
    auto d = make_scte_stream(r.channel, "scte", {1, 1000});
    auto id3 = make_data_stream(r.channel);

    auto rv = boost::dynamic_pointer_cast<cmd::VideoStreamInfo const>(r.announce(v));
    ASSERT_TRUE(rv);
    EXPECT_EQ(rv->width(), 640u);
    EXPECT_EQ(rv->tb(), v->tb());
    EXPECT_EQ(rv->channel(), r.channel);
    auto ra = boost::dynamic_pointer_cast<cmd::AudioStreamInfo const>(r.announce(a));
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->freq(), 48000u);
    EXPECT_EQ(ra->bitrate(), 16000u);
    auto rs = boost::dynamic_pointer_cast<cmd::SubtitleStreamInfo const>(r.announce(s));
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->width(), 720);
    auto rd = boost::dynamic_pointer_cast<cmd::DataStreamInfo const>(r.announce(d));
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->codec(), "scte_35");
    EXPECT_EQ(rd->tb(), (cmd::timebase_type{1, 90000}));
    ASSERT_TRUE(rd->av_params());
    EXPECT_EQ(rd->av_params()->codec_type, AVMEDIA_TYPE_DATA);
    EXPECT_EQ(rd->av_params()->codec_id, AV_CODEC_ID_SCTE_35);
    auto rid3 = boost::dynamic_pointer_cast<cmd::DataStreamInfo const>(r.announce(id3));
    ASSERT_TRUE(rid3);
    EXPECT_EQ(rid3->codec(), "timed_id3");
    EXPECT_EQ(rid3->bitrate(), 0u);
    EXPECT_FALSE(rid3->av_params());
    EXPECT_TRUE(r.log.contains("handler si name:video"));
}

TEST(AVRenum, FirstPacketComesOutAtTheTimeElapsedSinceTheChannelStart) {
    Renum r;
    auto rv = r.announce(make_video(r.channel));
    auto ra = r.announce(make_audio(r.channel));
    auto v = make_video(r.channel);
    auto a = make_audio(r.channel);
    cmd::ts_type const before = tl::now_time_us() - r.started;
    auto first = r.feed_packet(make_packet(v, 900000));
    cmd::ts_type const after = tl::now_time_us() - r.started;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stream(), rv);
    EXPECT_GE(first->dts(), before * 9 / 100 - 1);
    EXPECT_LE(first->dts(), after * 9 / 100 + 1);

    // The same media time on the audio stream keeps its time after renumbering.
    auto audio = r.feed_packet(make_packet(a, 480000));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->stream(), ra);
    EXPECT_NEAR(static_cast<double>(audio->dts()) / 48000, static_cast<double>(first->dts()) / 90000, 1.0 / 48000);
    EXPECT_TRUE(r.log.contains("base stream name - renum.video offset "));
    EXPECT_TRUE(r.log.contains("adjust offset to renum.audio, offset "));
}

// A reopened input describes its streams again on a channel that starts later, while its
// timestamps go on: the renumbered times go on too, still counted from the first start.
TEST(AVRenum, StreamsDescribedAgainOnALaterChannelStayOnTheTimelinesChannel) {
    Renum r;
    auto const rv = r.announce(make_video(r.channel));
    auto const first = r.feed_packet(make_packet(make_video(r.channel), 900000));
    ASSERT_TRUE(first);

    boost::intrusive_ptr<cmd::Channel const> const later(new ReadChannel(r.started + 4000000, true));
    auto const v = make_video(later);
    auto const again = r.announce(v);
    ASSERT_TRUE(again);
    EXPECT_NE(again, rv);
    EXPECT_EQ(again->channel(), r.channel);
    std::vector<StreamPtr> const others{make_audio(later), make_subtitle(later),
                                        make_scte_stream(later, "scte", {1, 1000}), make_data_stream(later)};
    for (auto const& s : others) {
        SCOPED_TRACE(s->name());
        auto const reissued = r.announce(s);
        ASSERT_TRUE(reissued);
        EXPECT_EQ(reissued->channel(), r.channel);
    }

    // The input took four seconds to reopen.
    r.ahead += 4000000;
    auto const next = r.feed_packet(make_packet(v, 900000 + 4 * 90000));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->stream(), again);
    EXPECT_EQ(next->dts(), first->dts() + 4 * 90000);
    EXPECT_EQ(next->channel(), r.channel);
}

TEST(AVRenum, OutOfOrderPacketsContinueOneTickAfterTheLast) {
    Renum r;
    r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    auto first = r.feed_packet(make_packet(v, 9000));
    cmd::ts_type const offset = 9000 - first->dts();
    EXPECT_EQ(r.feed_packet(make_packet(v, 12600))->dts(), 12600 - offset);
    EXPECT_EQ(r.feed_packet(make_packet(v, 12595))->dts(), 12601 - offset);
    EXPECT_EQ(r.feed_packet(make_packet(v, 12601))->dts(), 12601 - offset);
    EXPECT_EQ(r.feed_packet(make_packet(v, 12590))->dts(), 12602 - offset);
    EXPECT_EQ(r.feed_packet(make_packet(v, 12591))->dts(), 12603 - offset);
    // Said at WARNING, naming the module and the stream: the first at once, the others of
    // the second in one line with their count.
    EXPECT_TRUE(r.log.contains(
        "[WARNING] {renum} renum: video: timestamps out of order, new dts = 12595, last dts = 12600, diff = -5\n"))
        << r.log.text();
    EXPECT_TRUE(run_loop_until([&] {
        return utility::test::reported_events(r.log.text(),
                                              R"(\[WARNING\] .*renum: video: timestamps out of order, )") == 3;
    })) << r.log.text();
}

// Only the decoding order is repaired: a picture whose decoding time came out of order
// is still shown at its own time, unless that lies before its new decoding time.
TEST(AVRenum, AnOutOfOrderPacketKeepsItsPresentationTime) {
    Renum r;
    r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    auto const first = r.feed_packet(make_packet(v, 9000, 4, true, 7200));
    ASSERT_TRUE(first);
    cmd::ts_type const offset = 9000 - first->dts();
    struct Case {
        cmd::ts_type dts;
        cmd::ts_offset_type pts_offset;
        cmd::ts_type out_dts;
        cmd::ts_type out_pts;
    } const cases[] = {
        {12600, 7200, 12600, 19800},
        // Its decoding time went back, its presentation time did not.
        {9000, 14400, 12601, 23400},
        // Both went back: shown with its decoding time.
        {5400, 3600, 12602, 12602},
    };
    for (auto const& c : cases) {
        auto const out = r.feed_packet(make_packet(v, c.dts, 4, false, c.pts_offset));
        ASSERT_TRUE(out) << c.dts;
        EXPECT_EQ(out->dts(), c.out_dts - offset) << c.dts;
        EXPECT_EQ(out->dts() + out->pts_offset(), c.out_pts - offset) << c.dts;
    }
}

TEST(AVRenum, OnlyAudioOrVideoFixesTheBase) {
    Renum r;
    auto rs = r.announce(make_subtitle(r.channel));
    r.announce(make_video(r.channel));
    auto s = make_subtitle(r.channel);
    EXPECT_FALSE(r.feed_packet(make_packet(s, 100)));
    EXPECT_FALSE(r.feed_packet(make_packet(make_video(r.channel, "unknown"), 100)));
    auto untimed = r.feed_packet(make_packet(s, AV_NOPTS_VALUE));
    ASSERT_TRUE(untimed);
    EXPECT_EQ(untimed->dts(), AV_NOPTS_VALUE);
    EXPECT_EQ(untimed->stream(), rs);
    auto first = r.feed_packet(make_packet(make_video(r.channel), 0));
    ASSERT_TRUE(first);
    auto sub = r.feed_packet(make_packet(s, 100));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->dts(), 100 + first->dts());
}

TEST(AVRenum, FirstTimeSyncIsReissuedRenumberedAheadOfTheBasePacket) {
    Renum r;
    r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    r.feed(new cmd::TimeSync(r.channel, 1234, 500000, std::nullopt));
    r.feed(new cmd::TimeSync(r.channel, 9999, 700000, std::nullopt));
    ASSERT_TRUE(drained(r));
    EXPECT_TRUE(r.emitted_of<cmd::TimeSync>().empty());
    auto first = r.feed_packet(make_packet(v, 900000));
    r.feed(new cmd::TimeSync(r.channel, 5555, 800000, std::nullopt));
    ASSERT_TRUE(drained(r));
    auto syncs = r.emitted_of<cmd::TimeSync>();
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0]->start_ts(), 1234);
    EXPECT_EQ(syncs[0]->start_pts(), 500000 - (900000 - first->dts()));
    EXPECT_FALSE(syncs[0]->timebase());
    auto msgs = r.emitted.messages();
    auto at = [&](MessagePtr const& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    EXPECT_LT(at(syncs[0]), at(first));
    EXPECT_TRUE(r.log.contains("Time synced: "));
}

TEST(AVRenum, SpliceTimesInPacketsAreRenumbered) {
    Renum r;
    r.announce(make_video(r.channel));
    auto rd = r.announce(make_scte_stream(r.channel, "scte", {1, 1000}));
    auto first = r.feed_packet(make_packet(make_video(r.channel), 90000000));
    cmd::ts_type const offset = 90000000 - first->dts();
    auto d = make_scte_stream(r.channel, "scte", {1, 1000});
    // 1000 s in the stream's milliseconds, with a splice time two seconds later.
    auto out = r.feed_packet(data_packet(d, splice_insert(90180000), 1000000));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stream(), rd);
    EXPECT_EQ(out->dts(), 90000000 - offset);
    EXPECT_EQ(splice_pts(section_in(out->data())), static_cast<uint64_t>(90180000 - offset) & (wrap33 - 1));

    Bytes broken = splice_insert(1);
    broken[0] = 0;
    EXPECT_FALSE(r.feed_packet(data_packet(d, broken, 1000100)));
    EXPECT_TRUE(r.log.contains("SCTE-35 decode: "));
}

TEST(AVRenum, CuesAreMovedOntoTheReissuedStreams) {
    Renum r;
    auto rv = r.announce(make_video(r.channel));
    auto ra = r.announce(make_audio_tb(r.channel, "audio", {1, 90000}));
    auto v = make_video(r.channel);
    auto a = make_audio_tb(r.channel, "audio", {1, 90000});
    auto first = r.feed_packet(make_packet(v, 90000000));
    cmd::ts_type const offset = 90000000 - first->dts();

    struct Case {
        char const* what;
        boost::intrusive_ptr<cmd::Cue> cue;
        StreamPtr stream;
        std::optional<uint64_t> pts;  // the splice time the cue then carries
    };
    auto cut = [](StreamPtr s, cmd::ts_type t, Bytes const& b) {
        boost::intrusive_ptr<cmd::Cue> c(new cmd::CutCue(std::move(s), t, true));
        c->set_buffer(b);
        c->set_duration(270000);
        return c;
    };
    Case const cases[] = {
        {"scte cue of a stream without offset yet", scte_cue(a, 90090000, splice_insert(90090000)), ra,
         90090000 - offset},
        {"time_signal cue", scte_cue(v, 90090000, time_signal(90090000)), rv, 90090000 - offset},
        {"splice_null cue", scte_cue(v, 90090000, splice_null()), rv, std::nullopt},
        {"cut cue without section", cut(v, 90090000, {}), rv, std::nullopt},
        {"cut cue with section", cut(v, 90090000, splice_insert(5)), rv, 90090000 - offset},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        r.feed(c.cue);
        ASSERT_TRUE(drained(r));
        auto cue = r.emitted_of<cmd::Cue>().back();
        EXPECT_EQ(cue->stream(), c.stream);
        EXPECT_EQ(cue->time(), 90090000 - offset);
        EXPECT_EQ(cue->duration(), c.cue->duration());
        EXPECT_TRUE(cue->out());
        if (c.pts)
            EXPECT_EQ(splice_pts(section_in(cue->raw_cue())), *c.pts & (wrap33 - 1));
        else
            EXPECT_EQ(bytes_of(cue->raw_cue()), bytes_of(c.cue->raw_cue()));
    }
    EXPECT_EQ(r.emitted_of<cmd::Cue>().size(), std::size(cases));
    EXPECT_TRUE(r.log.contains("stream: renum.video, time: 90090000, out: 1, pts offset: "));
    EXPECT_TRUE(r.log.contains("CutCue: "));
}

TEST(AVRenum, CutCueWhoseSectionCannotBeRestampedLeavesWithItsBytes) {
    Renum r;
    r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    auto first = r.feed_packet(make_packet(v, 90000000));
    boost::intrusive_ptr<cmd::Cue> cue(new cmd::CutCue(v, 90090000, false));
    cue->set_buffer(splice_null());
    r.feed(cue);
    ASSERT_TRUE(drained(r));
    auto cues = r.emitted_of<cmd::CutCue>();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0]->time(), 90090000 - (90000000 - first->dts()));
    EXPECT_EQ(cues[0]->buffer(), splice_null());
    EXPECT_TRUE(r.log.contains("CutCue section not re-stamped: Command type \"Splice Null\" is not yet supported"));
}

// A source may send its cues ahead of its first picture: nothing fixes their time until
// it comes, and they leave right after it, renumbered like every later one.
TEST(AVRenum, CuesAndSplicePacketsBeforeTheFirstMediaWaitForIt) {
    Renum r;
    r.announce(make_video(r.channel));
    auto rd = r.announce(make_scte_stream(r.channel, "scte", {1, 90000}));
    auto v = make_video(r.channel);
    auto d = make_scte_stream(r.channel, "scte", {1, 90000});
    r.feed(scte_cue(v, 90450000, splice_insert(90450000)));
    EXPECT_FALSE(r.feed_packet(data_packet(d, splice_insert(90540000), 90000000)));
    EXPECT_TRUE(r.emitted_of<cmd::Cue>().empty());

    r.feed_packet(make_packet(v, 90090000));
    auto const all = packets(r.emitted);
    ASSERT_EQ(all.size(), 2u);
    auto const first = all[0];
    cmd::ts_type const offset = 90090000 - first->dts();
    auto const msgs = r.emitted.messages();
    auto const cues = r.emitted_of<cmd::Cue>();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0]->time(), 90450000 - offset);
    EXPECT_EQ(splice_pts(section_in(cues[0]->raw_cue())), static_cast<uint64_t>(90450000 - offset) & (wrap33 - 1));
    EXPECT_EQ(all[1]->stream(), rd);
    EXPECT_EQ(all[1]->dts(), 90000000 - offset);
    EXPECT_EQ(splice_pts(section_in(all[1]->data())), static_cast<uint64_t>(90540000 - offset) & (wrap33 - 1));
    auto const at = [&](MessagePtr const& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    EXPECT_LT(at(first), at(cues[0]));
}

TEST(AVRenum, CuesThatCannotBePlacedAreDropped) {
    Renum r;
    r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    r.feed_packet(make_packet(v, 0));
    r.feed(new cmd::DtmfCue(v, 100, true, "123*"));
    r.feed(scte_cue(make_video(r.channel, "unknown"), 100, splice_insert(100)));
    Bytes broken = splice_insert(100);
    broken.back() ^= 1;
    boost::intrusive_ptr<cmd::Cue> cut(new cmd::CutCue(v, 100, true));
    cut->set_buffer(broken);
    r.feed(cut);
    ASSERT_TRUE(drained(r));
    EXPECT_TRUE(r.emitted_of<cmd::Cue>().empty());
    EXPECT_TRUE(r.log.contains("SCTE-35 decode: "));
}

// A programme fed as a live source sends it: a picture every 40 ms (90 kHz) and the
// sound frames of 1024 samples (48 kHz) up to its time, the filter's clock moving on as
// the source's does. A case damages the times it sends, or stops sending for a while.
struct Played {
    struct Out {
        cmd::ts_type out_us;   // the renumbered time
        cmd::ts_type lead_us;  // how far ahead of the time elapsed since the channel's start
    };
    std::map<std::string, std::vector<Out>> out;  // by input stream
    size_t fed = 0;
};

struct Source {
    // The input time of the nth packet of a stream ("video" or "audio") whose clean time
    // is dts; nothing leaves it as it is.
    std::function<std::optional<cmd::ts_type>(std::string const&, int, cmd::ts_type)> damage;
    // The wall clock that goes by before picture n is sent (40 ms but for a gap).
    std::function<cmd::ts_type(int)> pause = [](int) { return 40000; };
    // The source's own clock may run slower or faster than the wall clock: ticks of 90 kHz
    // between pictures.
    cmd::ts_type picture_step = 3600;
    // Through a pause the source's clock runs on, or starts again where it stopped.
    bool clock_runs_on = false;
};

Played play(Renum& r, Source const& src, int pictures) {
    auto const v = make_video(r.channel);
    auto const a = make_audio(r.channel);
    r.announce(v);
    r.announce(a);
    Played played;
    // Only the source's pace moves the clock, not the time the case takes.
    r.frozen = tl::now_time_us();
    cmd::ts_type v_dts = 900000;
    cmd::ts_type a_dts = 480000;
    int audio_n = 0;
    size_t seen = packets(r.emitted).size();
    auto const send = [&](StreamPtr const& s, int n, cmd::ts_type dts) {
        cmd::ts_type in = dts;
        if (src.damage)
            in = src.damage(s->name(), n, dts).value_or(dts);
        // Handled on this thread: the clock is read as the packet is handled.
        auto const packet = make_packet(s, in);
        r.filter->handler(packet.get());
        ++played.fed;
    };
    for (int n = 0; n < pictures; ++n) {
        cmd::ts_type const pause = src.pause(n);
        r.ahead += pause;
        if (src.clock_runs_on) {
            v_dts += (pause - 40000) * 9 / 100;
            a_dts += (pause - 40000) * 48 / 1000;
        }
        // A picture and the sound up to its time come at once: the clock moves between.
        send(v, n, v_dts);
        v_dts += src.picture_step;
        while (a_dts * 90000 < v_dts * 48000) {
            send(a, audio_n++, a_dts);
            a_dts += 1024 * src.picture_step / 3600;
        }
        auto const all = packets(r.emitted);
        for (; seen < all.size(); ++seen) {
            auto const& p = all[seen];
            cmd::ts_type const us = tl::tsconvert::to_us(p->dts(), p->stream()->tb());
            std::string const name = p->stream()->name().substr(std::string("renum.").size());
            played.out[name].push_back({us, us - (r.now() - r.started)});
        }
    }
    return played;
}

// Each stream's output goes on: every time after the one before it.
void expect_goes_on(Played const& p) {
    for (auto const& [name, outs] : p.out)
        for (size_t i = 1; i < outs.size(); ++i)
            ASSERT_GT(outs[i].out_us, outs[i - 1].out_us) << name << " at " << i;
}

struct Glitch {
    char const* name;
    std::function<std::optional<cmd::ts_type>(std::string const&, int, cmd::ts_type)> damage;
};

void PrintTo(Glitch const& g, std::ostream* os) {
    *os << g.name;
}

class AVRenumGlitch : public ::testing::TestWithParam<Glitch> {};

// A timestamp far from its stream's timeline, alone or in a short burst, is no new
// timeline: the stream goes on where it was, every packet passed in order near its clean
// time, and nothing is told out of order.
TEST_P(AVRenumGlitch, NeverBecomesTheStreamsTimeline) {
    Renum r;
    auto const played = play(r, {GetParam().damage}, 250);
    expect_goes_on(played);
    size_t passed = 0;
    for (auto const& [name, outs] : played.out) {
        passed += outs.size();
        // Every output within the tolerance of the wall clock: none took a stray time.
        for (auto const& o : outs)
            EXPECT_LT(std::abs(o.lead_us), AVRenum::tolerance_us) << name;
    }
    EXPECT_EQ(passed, played.fed);
    EXPECT_FALSE(r.log.has("out of order")) << r.log.text();
    EXPECT_FALSE(r.log.has("jumped")) << r.log.text();
    EXPECT_TRUE(r.log.contains(" off the timeline (dts ")) << r.log.text();
}

Glitch const glitches[] = {
    {"OneSoundFrameAnHourAhead",
     [](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return s == "audio" && n == 200 ? std::optional(d + 3600 * 48000) : std::nullopt;
     }},
    {"OnePictureAnHourBack",
     [](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return s == "video" && n == 100 ? std::optional(d - cmd::ts_type{3600} * 90000) : std::nullopt;
     }},
    {"ABurstOfSoundGarbage",
     [](std::string const& s, int n, cmd::ts_type) -> std::optional<cmd::ts_type> {
         // As damaged PES headers give: each time anywhere on the 33-bit clock.
         return s == "audio" && n >= 200 && n < 212
                    ? std::optional((cmd::ts_type{n} * 2654435761) % (cmd::ts_type{1} << 33))
                    : std::nullopt;
     }},
    {"AHalfSecondOfSoundOnAnotherTimeline",
     // Shorter than a confirm span: the 3507955838 of a damaged feed, steady for a while.
     [](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return s == "audio" && n >= 200 && n < 223 ? std::optional(d + 3507955838) : std::nullopt;
     }},
    {"BothStreamsAtOnce",
     [](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         if (s == "video" && n >= 100 && n < 105)
             return d + cmd::ts_type{8} * 3600 * 90000;
         if (s == "audio" && n >= 200 && n < 210)
             return d + cmd::ts_type{22} * 3600 * 48000;
         return std::nullopt;
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, AVRenumGlitch, ::testing::ValuesIn(glitches),
                         [](::testing::TestParamInfo<Glitch> const& info) { return std::string(info.param.name); });

struct Step {
    char const* name;
    Source source;
    // The streams that confirm the step on their own (the others take it from them).
    size_t confirmed;
    // What the log tells.
    char const* told;
    int pictures = 400;
};

size_t count_of(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

void PrintTo(Step const& s, std::ostream* os) {
    *os << s.name;
}

class AVRenumStep : public ::testing::TestWithParam<Step> {};

// A step that what follows confirms, or a gap of the source, is followed by every stream
// of the programme alike: the output goes on, on the wall clock (within the tolerance at
// the end), and the streams stay beside each other.
TEST_P(AVRenumStep, IsFollowedOnTheWallClock) {
    auto const& c = GetParam();
    Renum r;
    auto const played = play(r, c.source, c.pictures);
    expect_goes_on(played);
    for (auto const& [name, outs] : played.out) {
        ASSERT_FALSE(outs.empty()) << name;
        EXPECT_LT(std::abs(outs.back().lead_us), AVRenum::tolerance_us) << name;
    }
    // The last picture and the last sound frame came out of the same source time.
    auto const& v = played.out.at("video").back();
    auto const& a = played.out.at("audio").back();
    EXPECT_NEAR(static_cast<double>(a.out_us), static_cast<double>(v.out_us), 40000.0) << r.log.text();
    EXPECT_EQ(count_of(r.log.text(), "the timestamps jumped by"), c.confirmed) << r.log.text();
    EXPECT_TRUE(r.log.contains(c.told)) << r.log.text();
    EXPECT_FALSE(r.log.has("out of order")) << r.log.text();
}

Step const steps[] = {
    // An upstream encoder restarted with its clock ten minutes back: the first stream to
    // confirm it decides the step, the other takes the same at once.
    {"TheProgrammeStepsTenMinutesBack",
     {[](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         if (s == "video" && n >= 100)
             return d - cmd::ts_type{600} * 90000;
         if (s == "audio" && n >= 234)
             return d - cmd::ts_type{600} * 48000;
         return std::nullopt;
     }},
     1,
     "follows the programme's step of "},
    // One stream alone on another timeline for good: it is put beside the others.
    {"TheSoundAloneJumpsForGood",
     {[](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return s == "audio" && n >= 200 ? std::optional(d + 3507955838) : std::nullopt;
     }},
     1,
     "the timestamps jumped by"},
    // Three seconds without a packet, the source's clock running on: followed at once.
    {"AGapWithTheClockRunningOn",
     {nullptr, [](int n) -> cmd::ts_type { return n == 150 ? 3040000 : 40000; }, 3600, true},
     0,
     "follows the programme's step of "},
};

INSTANTIATE_TEST_SUITE_P(Cases, AVRenumStep, ::testing::ValuesIn(steps),
                         [](::testing::TestParamInfo<Step> const& info) { return std::string(info.param.name); });

// Both streams step about 2^33 back at once and stay there, as a demuxer gives after it
// took a damaged time for its wrap reference: the step is followed by both, once.
TEST(AVRenum, AStepOfAWholeClockCycleOnBothStreamsIsFollowed) {
    Renum r;
    cmd::ts_type const cycle = cmd::ts_type{1} << 33;
    auto const played = play(r, {[&](std::string const& s, int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
                                 if (s == "video" && n >= 100)
                                     return d - cycle + 1407659;
                                 if (s == "audio" && n >= 188)
                                     return d - (cycle - 1407659) * 48000 / 90000;
                                 return std::nullopt;
                             }},
                             300);
    expect_goes_on(played);
    for (auto const& [name, outs] : played.out) {
        ASSERT_FALSE(outs.empty()) << name;
        EXPECT_LT(std::abs(outs.back().lead_us), AVRenum::tolerance_us) << name;
    }
    EXPECT_FALSE(r.log.has("out of order")) << r.log.text();
    EXPECT_EQ(count_of(r.log.text(), "the timestamps jumped by"), 1u) << r.log.text();
}

// Subtitles are not judged: they ride on the pictures' timeline and take the move the
// pictures take when they follow a step of the programme.
TEST(AVRenum, SubtitlesTakeThePicturesMoveAtAStep) {
    Renum r;
    auto const v = make_video(r.channel);
    auto const t = make_subtitle(r.channel);
    r.announce(v);
    r.announce(t);
    r.frozen = tl::now_time_us();
    cmd::ts_type const back = cmd::ts_type{600} * 90000;
    std::optional<cmd::ts_type> picture_out;
    MediaPktPtr subtitle;
    for (int n = 0; n < 150; ++n) {
        r.ahead += 40000;
        cmd::ts_type const in = 900000 + n * 3600 - (n >= 50 ? back : 0);
        if (auto const out = r.feed_packet(make_packet(v, in)))
            picture_out = out->dts();
        if (n == 140) {
            subtitle = r.feed_packet(make_packet(t, in));
            ASSERT_TRUE(subtitle && picture_out);
            EXPECT_NEAR(static_cast<double>(subtitle->dts()), static_cast<double>(*picture_out), 90000.0);
        }
    }
    EXPECT_TRUE(r.log.contains("the timestamps jumped by")) << r.log.text();
}

struct FileCase {
    char const* name;
    // The input time of picture n whose clean time is dts; nothing leaves it as it is.
    std::function<std::optional<cmd::ts_type>(int, cmd::ts_type)> damage;
    // The output follows the input times as they came (a real step), not the clean ones.
    bool own_times;
    // What the log tells; none: nothing judged.
    char const* told;
};

void PrintTo(FileCase const& c, std::ostream* os) {
    *os << c.name;
}

class AVRenumFile : public ::testing::TestWithParam<FileCase> {};

// A file has no wall clock: its times are taken as they come, never moved, but for a
// picture far from its timeline: held until what follows tells a glitch, put back between
// its neighbours, from a step, followed at its own times. Nothing is lost.
TEST_P(AVRenumFile, TimesAreTakenAsTheyComeButAGlitchNeverBecomesTheTimeline) {
    auto const& c = GetParam();
    Renum r(false);
    auto const v = make_video(r.channel);
    r.announce(v);
    int const pictures = 150;
    std::vector<cmd::ts_type> clean;
    std::vector<cmd::ts_type> in;
    for (int n = 0; n < pictures; ++n) {
        // A file read at any pace: the wall clock stands still, then leaps ahead.
        r.ahead += n == 100 ? 600000000 : 0;
        clean.push_back(900000 + n * 3600 + (n >= 80 ? 81000 : 0));
        in.push_back(c.damage ? c.damage(n, clean.back()).value_or(clean.back()) : clean.back());
        r.feed(make_packet(v, in.back()));
    }
    ASSERT_TRUE(drained(r));
    auto const out = packets(r.emitted);
    ASSERT_EQ(out.size(), in.size()) << r.log.text();
    auto const& ref = c.own_times ? in : clean;
    for (size_t n = 1; n < out.size(); ++n) {
        ASSERT_GT(out[n]->dts(), out[n - 1]->dts()) << n << "\n" << r.log.text();
        // A picture put back lies between its neighbours, wherever that is.
        if (ref[n] == in[n]) {
            EXPECT_EQ(out[n]->dts() - out[0]->dts(), ref[n] - ref[0]) << n;
        }
    }
    EXPECT_FALSE(r.log.has(" dropped")) << r.log.text();
    if (c.told) {
        EXPECT_TRUE(r.log.contains(c.told)) << r.log.text();
    } else {
        for (char const* judged : {"off the timeline", "jumped", "out of order"})
            EXPECT_FALSE(r.log.has(judged)) << r.log.text();
    }
}

FileCase const file_cases[] = {
    // A gap of 0.9 s in the media and one of ten minutes on the wall clock: nothing moves.
    {"NormalTimes", nullptr, false, nullptr},
    {"OnePictureAThousandSecondsAhead",
     [](int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return n == 50 ? std::optional(d + cmd::ts_type{1000} * 90000) : std::nullopt;
     },
     false, "1 packet off the timeline"},
    {"OnePictureAThousandSecondsBack",
     [](int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return n == 50 ? std::optional(d - cmd::ts_type{1000} * 90000) : std::nullopt;
     },
     false, "timestamps out of order"},
    // The file's times step a thousand seconds ahead for good: confirmed by the media that
    // follows, at its own times.
    {"ARealStepAhead",
     [](int n, cmd::ts_type d) -> std::optional<cmd::ts_type> {
         return n >= 50 ? std::optional(d + cmd::ts_type{1000} * 90000) : std::nullopt;
     },
     true, "the timestamps jumped by about 1000"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AVRenumFile, ::testing::ValuesIn(file_cases),
                         [](::testing::TestParamInfo<FileCase> const& info) { return std::string(info.param.name); });

// What a stream holds off its timeline goes on when the stream ends: nothing more can
// tell a glitch from a jump, and nothing is lost.
TEST(AVRenum, TheEndOfAStreamPassesWhatItHolds) {
    Renum r;
    auto const v = make_video(r.channel);
    auto const rv = r.announce(v);
    r.frozen = tl::now_time_us();
    for (int n = 0; n < 10; ++n)
        ASSERT_TRUE(r.feed_packet(make_packet(v, 900000 + n * 3600)));
    for (int n = 0; n < 5; ++n)
        EXPECT_FALSE(r.feed_packet(make_packet(v, 900000 + cmd::ts_type{3600} * 90000 + n * 3600))) << n;
    r.feed(new cmd::EndOfStream(v.get()));
    ASSERT_TRUE(drained(r));
    auto const all = packets(r.emitted);
    ASSERT_EQ(all.size(), 15u);
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i]->dts(), all[i - 1]->dts()) << i;
    // The end of the stream comes after its packets.
    auto const messages = r.emitted.messages();
    auto const end = std::find_if(messages.begin(), messages.end(), [](MessagePtr const& m) {
        return dynamic_cast<cmd::EndOfStream const*>(m.get()) != nullptr;
    });
    ASSERT_NE(end, messages.end());
    EXPECT_EQ(dynamic_cast<cmd::EndOfStream const&>(**end).stream(), rv);
    EXPECT_TRUE(std::none_of(end, messages.end(), [](MessagePtr const& m) {
        return dynamic_cast<cmd::MediaPacket const*>(m.get()) != nullptr;
    }));
}

TEST(AVRenum, EndOfStreamAndChannelPass) {
    Renum r;
    auto rv = r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    r.feed(new cmd::EndOfStream(v.get()));
    r.feed(new cmd::EndOfStream(make_audio(r.channel).get()));
    ASSERT_TRUE(drained(r));
    auto ends = r.emitted_of<cmd::EndOfStream>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->stream(), rv);
    EXPECT_EQ(r.emitted_of<cmd::Channel>().size(), 2u);
}

TEST(AVRenum, VideoPacketsCarryTheEncodersCueMark) {
    Renum r;
    r.announce(make_video(r.channel));
    auto v = make_video(r.channel);
    for (bool mark : {true, false}) {
        boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
        p->_pkt->dts = mark ? 0 : 3600;
        p->_pkt->pts = p->_pkt->dts;
        p->_si = v;
        p->_cue_keyframe = mark;
        auto out = boost::dynamic_pointer_cast<cmd::Delegate const>(r.feed_packet(p));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->cue_keyframe(), mark);
    }
}

TEST(AVRenumFactory, MakesTheFilter) {
    boost::property_tree::ptree params;
    EXPECT_TRUE(boost::dynamic_pointer_cast<AVRenum>(tl::flowassembler::create_AVRenum(context_of(params))));
}

}  // namespace
}  // namespace tessaline_test
