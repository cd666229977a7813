#include "tessaline/avrenum.hpp"

#include "tessaline/avmediapkt.hpp"
#include "tessaline/fautils.hpp"
#include "../utility/repeated_events.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AVRenum;

// The channel started ten seconds ago on the wall clock, in microseconds.
struct Renum : FilterHarness<AVRenum> {
    Renum() { filter->set_name("renum"); }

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

    cmd::ts_type const started = tl::now_time_us() - 10000000;
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel("ch", started, {1, 1000000});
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

    auto const later = make_channel("ch", r.started + 4000000);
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
