#include <cstring>
#include <optional>

#include "hls_test_helpers.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/hlswriter.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

using Seconds = boost::rational<long>;

// A slice as SyncGop makes it: its start, duration and cue flags, holding one packet of
// each stream given, at its start.
struct SliceSpec {
    Seconds duration;
    char cue = ' ';  // 'o' cue out, 'i' cue in
    bool discontinuity = false;
    Seconds hole{0};  // the time between the slice before and this one
};

// "start+duration" in milliseconds, then "cut-out" or "cut-in", "in" for a segment
// inside a break and "e<ms>" for the break time counted before it.
std::string describe(cmd::HlsBundle const& b) {
    std::string out = std::to_string(b._segtime_ms) + "+" + std::to_string(b._duration_ms);
    if (b._cut)
        out += b._out_of_network ? " cut-out" : " cut-in";
    if (b._in_cue)
        out += " in";
    if (b._elapsed)
        out += " e" + std::to_string(b._elapsed);
    if (b._is_discontinuity)
        out += " disc";
    return out;
}

class Slices {
public:
    Slices() : channel(make_channel("ch", 0)), v(make_video(channel, "v")), a(make_audio(channel, "a")) {}

    static boost::intrusive_ptr<cmd::MediaPacketImpl> packet_of(boost::intrusive_ptr<cmd::StreamInfo const> const& s,
                                                                Seconds at, std::vector<unsigned char> const& bytes,
                                                                bool kf) {
        Seconds const ticks = at * long{s->tb().denominator()};
        auto p = make_packet(s, ticks.numerator() / ticks.denominator(), bytes.size(), kf);
        std::memcpy(p->data_storage(), bytes.data(), bytes.size());
        return p;
    }
    // An access unit delimiter and a slice NAL unit.
    boost::intrusive_ptr<cmd::MediaPacketImpl> video_packet(Seconds at) {
        return packet_of(v, at, {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}, true);
    }
    // One ADTS frame header (AAC LC, 48 kHz, stereo) and a byte.
    static boost::intrusive_ptr<cmd::MediaPacketImpl> audio_packet(boost::intrusive_ptr<cmd::StreamInfo const> const& s,
                                                                   Seconds at) {
        return packet_of(s, at, {0xff, 0xf1, 0x4c, 0x80, 0x01, 0x1f, 0xfc, 0x00}, false);
    }

    boost::intrusive_ptr<cmd::GopSlice> make(SliceSpec const& spec,
                                             std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> const& streams) {
        boost::intrusive_ptr<cmd::GopSlice> s(new cmd::GopSlice);
        _next += spec.hole;
        s->_ts = _next;
        s->_duration = spec.duration;
        for (auto const& stream : streams)
            s->_packets.push_back(stream == v ? video_packet(_next) : audio_packet(stream, _next));
        if (spec.cue != ' ') {
            s->_cut = true;
            s->_out_of_network = spec.cue == 'o';
            s->_cue = new cmd::CutCue(v, 0, s->_out_of_network);
        }
        s->_is_discontinuity = spec.discontinuity;
        _next += spec.duration;
        return s;
    }
    boost::intrusive_ptr<cmd::GopSlice> make(SliceSpec const& spec) { return make(spec, {v, a}); }

    boost::intrusive_ptr<cmd::Channel const> channel;
    boost::intrusive_ptr<cmd::StreamInfo const> v;
    boost::intrusive_ptr<cmd::StreamInfo const> a;

private:
    Seconds _next{0};
};

std::vector<tl::HlsWriter::QualityDescription> one_quality() {
    return {tl::HlsWriter::QualityDescription("hd", "v", "a", "", "", "")};
}

boost::shared_ptr<tl::HlsWriter> make_writer(
    bool buffered, int segment_count = 0, bool save_sequence = false,
    std::vector<tl::HlsWriter::QualityDescription> const& qualities = one_quality(), int miss_allowed = 0) {
    return boost::make_shared<tl::HlsWriter>(4.0, segment_count, qualities,
                                             std::make_unique<tl::FileTsBaseProvider>("/tmp/tsbase/"), "svc", "prov",
                                             miss_allowed, save_sequence, buffered);
}

struct Writing {
    explicit Writing(boost::shared_ptr<tl::HlsWriter> w) : writer(std::move(w)) { emitted.connect_to(*writer); }

    // Feeds the slices, then waits until the writer handled them; the bundles so far.
    std::vector<std::string> feed(std::vector<boost::intrusive_ptr<cmd::GopSlice>> const& slices) {
        for (auto const& s : slices)
            writer->process(s);
        return bundles();
    }
    std::vector<std::string> bundles() {
        size_t const stops = of_type<cmd::StopAll>(emitted.messages()).size();
        writer->process(new cmd::StopAll);
        EXPECT_TRUE(eventually([&] { return of_type<cmd::StopAll>(emitted.messages()).size() > stops; }));
        std::vector<std::string> out;
        for (auto const& b : of_type<cmd::HlsBundle>(emitted.messages()))
            out.push_back(describe(*b));
        return out;
    }

    boost::shared_ptr<tl::HlsWriter> writer;
    Emitted emitted;
};

size_t count_of(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

struct CutCase {
    std::string name;
    bool buffered;
    std::vector<SliceSpec> slices;
    std::vector<std::string> bundles;
};

TEST(HlsWriterCuts, SegmentsEndAtLengthAndAtCuePoints) {
    Seconds const s1(1), s2(2), s4(4), s15(3, 2);
    for (auto const& c : std::vector<CutCase>{
             {"length is a minimum", false, {{s15}, {s15}, {s15}, {s15}, {s15}, {s15}}, {"0+4500", "4500+4500"}},
             // A mark goes on the segment that starts at its cue: the first of the break,
             // and the first after its return, where the cue-in slice ends.
             {"cue in closes at once, the next segment is marked",
              false,
              {{s1}, {s1, 'i'}, {s4}},
              {"0+2000", "2000+4000 cut-in"}},
             {"cue out closes what is open",
              false,
              {{s1}, {s1}, {s1, 'o'}, {s1}, {s1}, {s1}, {s1}},
              {"0+2000", "2000+4000 cut-out"}},
             {"cue out right after a close",
              false,
              {{s4}, {s1, 'o'}, {s1}, {s1}, {s1}, {s4}},
              {"0+4000", "4000+4000 cut-out", "8000+4000 in e4000"}},
             {"break within one segment marks both ends",
              false,
              {{s4}, {s1, 'o'}, {s1, 'i'}, {s4}},
              {"0+4000", "4000+2000 cut-out", "6000+4000 cut-in"}},
             {"cue out alone fills its segment",
              false,
              {{s1}, {s4, 'o'}, {s4}},
              {"0+1000", "1000+4000 cut-out", "5000+4000 in e4000"}},
             {"cue out opening a segment it closes",
              false,
              {{s4}, {s4, 'o'}, {s4}},
              {"0+4000", "4000+4000 cut-out", "8000+4000 in e4000"}},
             {"break time counts from the cue out",
              false,
              {{s2}, {s2, 'o'}, {s2}, {s4}, {s1, 'i'}, {s4}},
              {"0+2000", "2000+4000 cut-out", "6000+4000 in e4000", "10000+1000 in e8000", "11000+4000 cut-in"}},
             // One segment starts at the return of a break and at the next one's start.
             {"breaks back to back mark the start",
              false,
              {{s4}, {s1, 'o'}, {s1, 'i'}, {s1, 'o'}, {s4}},
              {"0+4000", "4000+2000 cut-out", "6000+5000 cut-out"}},
             {"discontinuity marks its segment", false, {{s2}, {s2, ' ', true}, {s4}}, {"0+4000 disc", "4000+4000"}},
             // No segment lasts more than twice the length; a hole in the timeline ends a
             // segment and marks the next.
             {"a slice that would make the segment too long starts the next",
              false,
              {{s2}, {Seconds(7)}},
              {"0+2000", "2000+7000"}},
             {"a hole between slices", false, {{s1}, {s1, ' ', false, s2}, {s4}}, {"0+1000", "3000+5000 disc"}},
             {"a slice across a hole counts its pictures",
              false,
              {{s4}, {Seconds(10)}, {s4}},
              {"0+4000", "4000+40", "14000+4000 disc"}},
             {"buffered, a hole between slices",
              true,
              {{s1}, {s1, ' ', false, s2}, {s4}, {s4}},
              {"0+1000", "3000+5000 disc"}},
             {"buffered keeps half a segment in hand", true, std::vector<SliceSpec>(10, {s1}), {"0+4000", "4000+4000"}},
             {"buffered cue out closes the buffer",
              true,
              {{s1}, {s1}, {s1, 'o'}, {s1}, {s1}, {s1}, {s1}, {s1}},
              {"0+2000", "2000+4000 cut-out"}},
             {"buffered cue in writes everything",
              true,
              {{s1}, {s1}, {s1, 'i'}, {s4}, {s4}},
              {"0+3000", "3000+4000 cut-in"}},
             {"buffered first slice a cue out", true, {{s1, 'o'}, {s1}, {s1}, {s1}, {s1}, {s1}}, {"0+4000 cut-out"}},
         }) {
        Slices slices;
        Writing run(make_writer(c.buffered));
        std::vector<boost::intrusive_ptr<cmd::GopSlice>> fed;
        for (auto const& spec : c.slices)
            fed.push_back(slices.make(spec));
        EXPECT_EQ(run.feed(fed), c.bundles) << c.name;
    }
}

// One slice far off the timeline between slices on it, its packets with it (a damaged
// source's times in a graph that does not judge them): put back where the timeline goes
// on, told once, and the segments go on as if it had come there, every picture in them.
// A step that the next slice follows is a hole: the segment after it is marked.
TEST(HlsWriterCuts, ASliceFarOffTheTimelineNeverBecomesItsLast) {
    struct Case {
        std::string what;
        Seconds off;  // the fourth slice's distance from where it belongs; 0 for a step
        std::vector<std::string> bundles;
        // Buffered, half a segment stays in hand.
        std::vector<std::string> buffered_bundles;
        std::string told;
    };
    Seconds const s1(1);
    std::vector<std::string> const as_before{"0+4000", "4000+4000", "8000+4000"};
    std::vector<std::string> const buffered_as_before{"0+4000", "4000+4000"};
    std::vector<Case> const cases{
        {"1000 s ahead", Seconds(1000), as_before, buffered_as_before,
         "a slice at 1003 s, far ahead of the timeline at 3 s, put back on it"},
        {"near 2^33 ticks of 90 kHz", Seconds(long{1} << 33, 90000) - 3, as_before, buffered_as_before,
         "far ahead of the timeline at 3 s, put back on it"},
        {"1000 s behind", Seconds(-1000), as_before, buffered_as_before,
         "a slice at -997 s, far behind the timeline at 3 s, put back on it"},
        {"a step of 1000 s",
         Seconds(0),
         {"0+3000", "1003000+4000 disc", "1007000+4000"},
         {"0+3000", "1003000+3000 disc", "1006000+4000"},
         "the slices stepped ahead from 3 s to 1003 s and went on from there: the segments follow them"},
    };
    for (bool const buffered : {false, true})
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what + (buffered ? ", buffered" : ""));
            LogCapture log;
            tl::JobFailure::clear();
            Slices slices;
            Writing run(make_writer(buffered));
            std::vector<boost::intrusive_ptr<cmd::GopSlice>> fed;
            for (int i = 0; i < 3; ++i)
                fed.push_back(slices.make({s1}));
            if (c.off != 0) {
                fed.push_back(slices.make({s1, ' ', false, c.off}));
                for (int i = 0; i < 8; ++i)
                    fed.push_back(slices.make({s1, ' ', false, i == 0 ? -c.off : Seconds(0)}));
            } else {
                for (int i = 0; i < 9; ++i)
                    fed.push_back(slices.make({s1, ' ', false, i == 0 ? Seconds(1000) : Seconds(0)}));
            }
            EXPECT_EQ(run.feed(fed), buffered ? c.buffered_bundles : c.bundles);
            EXPECT_TRUE(log.contains(c.told)) << log.text();
            EXPECT_EQ(log.text().find("is not after"), std::string::npos) << log.text();
            EXPECT_FALSE(tl::JobFailure::reason()) << *tl::JobFailure::reason();
        }
    tl::JobFailure::clear();
}

// A live job that drops what it cannot take in time leaves a slice that ends in a hole:
// its segment goes at once, not when the next slice comes after the hole (seconds later).
TEST(HlsWriterCuts, ASegmentEndingInAHoleLeavesWithoutWaitingForTheNextSlice) {
    Slices slices;
    Writing run(make_writer(false));
    for (auto const& spec : std::vector<SliceSpec>{{Seconds(4)}, {Seconds(10)}})
        run.writer->process(slices.make(spec));
    EXPECT_TRUE(eventually([&] { return of_type<cmd::HlsBundle>(run.emitted.messages()).size() == 2; }));
    EXPECT_EQ(run.bundles(), (std::vector<std::string>{"0+4000", "4000+40"}));
}

TEST(HlsWriterCuts, StopWritesWhatIsOpenOrBuffered) {
    for (bool buffered : {false, true}) {
        Slices slices;
        Writing run(make_writer(buffered));
        run.feed({slices.make({Seconds(1)}), slices.make({Seconds(1)}), slices.make({Seconds(1)})});
        boost::intrusive_ptr<cmd::Stop const> stop(new cmd::Stop(slices.channel));
        run.writer->process(stop);
        EXPECT_EQ(run.bundles(), std::vector<std::string>{"0+3000"}) << buffered;
        auto stops = of_type<cmd::Stop>(run.emitted.messages());
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0], stop);
    }
    Writing idle(make_writer(false));
    idle.writer->process(new cmd::Stop(nullptr));
    EXPECT_TRUE(idle.bundles().empty());
    EXPECT_EQ(of_type<cmd::Stop>(idle.emitted.messages()).size(), 1u);
}

TEST(HlsWriterCuts, DurationsAddUpExactly) {
    Slices slices;
    Writing run(make_writer(false));
    std::vector<boost::intrusive_ptr<cmd::GopSlice>> fed;
    for (int i = 0; i < 12; ++i)
        fed.push_back(slices.make({Seconds(1, 3)}));
    fed.push_back(slices.make({Seconds(10, 3)}));
    fed.push_back(slices.make({Seconds(9999, 10000)}));
    EXPECT_EQ(run.feed(fed), std::vector<std::string>({"0+4000", "4000+4333"}));
}

TEST(HlsWriterStreams, SliceIsCompleteOnlyWithEveryConfiguredStream) {
    Slices slices;
    Writing run(make_writer(false));
    auto sub = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::SubtitleStreamInfoImpl(slices.channel, "s", "webvtt", 0, {1, 1000}, 0, 0, "", "", {}, nullptr));
    auto other = make_audio(slices.channel, "a2");
    // Before the start an incomplete slice is dropped, however many names it holds.
    run.feed({slices.make({Seconds(4)}, {slices.v, sub})});
    EXPECT_TRUE(run.bundles().empty());
    // A stream no quality carries is no expected stream.
    auto out = run.feed({slices.make({Seconds(4)}, {slices.v, slices.a, other}), slices.make({Seconds(4)}),
                         slices.make({Seconds(4)}, {slices.v})});
    EXPECT_EQ(out, std::vector<std::string>({"4000+4000", "8000+4000", "12000+4000"}));
}

TEST(HlsWriterStreams, MissingStreamsEndTheProcessAtTheAllowance) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Slices slices;
            auto writer = make_writer(false, 0, false, one_quality(), 2);
            writer->handler(slices.make({Seconds(1)}, {slices.v}).get());
            writer->handler(slices.make({Seconds(1)}).get());
            writer->handler(slices.make({Seconds(1)}, {slices.a}).get());
        },
        ::testing::ExitedWithCode(1), "");
}

// A quality's stream that every slice lacks: one line at once, then the rest counted, each
// line naming what the slices hold and never dumping a slice, and every slice counted.
TEST(HlsWriterStreams, AStreamEverySliceLacksIsToldWithACountAndTheNamesTheSlicesHold) {
    LogCapture log;
    {
        Slices slices;
        auto writer = make_writer(false);
        writer->set_name("w");
        for (int i = 0; i < 10; ++i)
            writer->handler(slices.make({Seconds(1)}, {slices.v}).get());
    }
    // As at a program's end: what is still counted is told.
    utility::logger::release_held();
    std::string const told = "w: WARNING! elementary stream not found: a (the slice holds v)";
    std::istringstream in(log.text());
    size_t lines = 0;
    long counted = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("elementary stream not found") == std::string::npos)
            continue;
        ++lines;
        EXPECT_TRUE(line.ends_with(told) || line.find(told + " (") != std::string::npos) << line;
        auto const times = line.find(" times in the last second)");
        counted += times == std::string::npos ? 1 : std::stol(line.substr(line.rfind('(', times) + 1));
    }
    EXPECT_EQ(counted, 10) << log.text();
    EXPECT_LE(lines, 3u) << log.text();
}

// A stream the slicer cut the slices without as missing, and told of once, is not told
// again for each slice that lacks it; one the slices lack unannounced still is. Either way
// the segments written without it are named at the job's end, and fail it.
TEST(HlsWriterStreams, AStreamTheSlicerToldMissingIsNotToldForEachSlice) {
    struct Case {
        char const* what;
        std::vector<std::string> marked_missing;
        bool told;
    } const cases[] = {
        {"marked missing by the slicer", {"a"}, false},
        {"lacking, unannounced", {}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        tl::JobFailure::clear();
        LogCapture log;
        Slices slices;
        auto writer = make_writer(false);
        writer->set_name("w");
        Writing run(writer);
        std::vector<boost::intrusive_ptr<cmd::GopSlice>> fed{slices.make({Seconds(4)})};
        for (int i = 0; i < 3; ++i) {
            fed.push_back(slices.make({Seconds(4)}, {slices.v}));
            fed.back()->_missing = c.marked_missing;
        }
        EXPECT_EQ(run.feed(fed).size(), 4u);
        EXPECT_EQ(log.has("elementary stream not found: a"), c.told) << log.text();
        EXPECT_EQ(tl::JobFailure::reason(), "output w: stream a missing from 3 segments of quality hd");
    }
    tl::JobFailure::clear();
}

// At the job's end a writer that wrote no segment fails the job, naming the streams that
// never came, or saying that nothing was written although they came.
TEST(HlsWriterStreams, AWriterThatWroteNoSegmentFailsTheJobAtItsEnd) {
    struct Case {
        char const* what;
        bool describe_audio;
        bool write_segment;
        char const* line;
        std::optional<std::string> failure;
    } const cases[] = {
        {"a stream never came", false, false, "[ERROR] {w} Stream never arrived: a",
         "output w: stream a never arrived"},
        {"every stream came, no slice", true, false, "[ERROR] {w} Nothing written: no segment was written",
         "output w: no segment was written"},
        {"a segment was written", true, true, "", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        tl::JobFailure::clear();
        LogCapture log;
        Slices slices;
        auto writer = make_writer(false);
        writer->set_name("w");
        Writing run(writer);
        writer->process(slices.v);
        if (c.describe_audio)
            writer->process(slices.a);
        if (c.write_segment)
            run.feed({slices.make({Seconds(4)})});
        EXPECT_EQ(run.bundles().size(), c.write_segment ? 1u : 0u);
        EXPECT_EQ(tl::JobFailure::reason(), c.failure);
        if (*c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        // Only the job's first StopAll is its end.
        run.bundles();
        std::string const text = log.text();
        auto const reports = count_of(text, "never arrived") + count_of(text, "Nothing written");
        EXPECT_EQ(reports, c.failure ? 1u : 0u) << text;
    }
    tl::JobFailure::clear();
}

// Segments cut at their length without a quality's stream that had come: at the job's
// end, one ERROR names the stream, the count and the quality, and the job fails.
TEST(HlsWriterStreams, SegmentsCutWithoutAStreamOfTheirQualityFailTheJobAtItsEnd) {
    tl::JobFailure::clear();
    LogCapture log;
    Slices slices;
    auto writer = make_writer(false);
    writer->set_name("w");
    Writing run(writer);
    EXPECT_EQ(run.feed({slices.make({Seconds(4)}), slices.make({Seconds(4)}, {slices.v}),
                        slices.make({Seconds(4)}, {slices.v}), slices.make({Seconds(4)})})
                  .size(),
              4u);
    EXPECT_EQ(tl::JobFailure::reason(), "output w: stream a missing from 2 segments of quality hd");
    EXPECT_EQ(count_of(log.text(), "[ERROR] {w} Stream lost: a missing from 2 segments of quality hd"), 1u)
        << log.text();
    tl::JobFailure::clear();
}

// A quality's subtitle stream that is never described is told while the segments go on
// without it, and fails the job at its end.
TEST(HlsWriterStreams, ASubtitleStreamNeverDescribedIsToldAndFailsTheJob) {
    tl::JobFailure::clear();
    LogCapture log;
    Slices slices;
    auto writer = make_writer(false, 0, false, {tl::HlsWriter::QualityDescription("hd", "v", "a", "s", "", "")});
    writer->set_name("w");
    writer->setHasSubtitle(true);
    Writing run(writer);
    EXPECT_EQ(run.feed({slices.make({Seconds(4)}), slices.make({Seconds(4)})}).size(), 2u);
    EXPECT_TRUE(log.contains("w: WARNING! elementary stream not found: s (the slice holds a, v)")) << log.text();
    EXPECT_EQ(tl::JobFailure::reason(), "output w: stream s never arrived");
    EXPECT_TRUE(log.contains("[ERROR] {w} Stream never arrived: s")) << log.text();
    tl::JobFailure::clear();
}

TEST(HlsWriterChunks, EveryQualityGetsItsBytesAndTheCounterInTheIv) {
    ScratchDir dir;
    ActiveJob job("cached_config " + (dir.path / "cached.info").string() +
                  "\nstream { main { w { class HlsWriter } } }");
    job.module("w", "HlsWriter");
    Slices slices;
    auto writer = make_writer(false, 10, true,
                              {tl::HlsWriter::QualityDescription("hd", "v", "a", "", "", ""),
                               tl::HlsWriter::QualityDescription("audio", "", "a", "", "", "")});
    writer->set_name("w");
    writer->setAttributes("NAME=\"x\"");
    Writing run(writer);
    run.feed({slices.make({Seconds(4)})});
    auto bundles = of_type<cmd::HlsBundle>(run.emitted.messages());
    ASSERT_EQ(bundles.size(), 1u);
    auto const& b = *bundles[0];
    EXPECT_EQ(b._attributes, "NAME=\"x\"");
    ASSERT_EQ(b._chunks.size(), 2u);
    for (auto const& [id, chunk] : b._chunks) {
        ASSERT_FALSE(chunk._bindata.empty()) << id;
        EXPECT_EQ(chunk._bindata.size() % 188, 0u);
        EXPECT_EQ(chunk._bindata[0], 0x47);
        EXPECT_EQ(chunk._iv, "0x" + std::string(31, '0') + "a");
        EXPECT_TRUE(chunk._keyuri.empty());
        EXPECT_EQ(chunk._audio, slices.a);
        EXPECT_EQ(bool(chunk._video), id == "hd");
    }
    boost::property_tree::ptree back;
    boost::property_tree::read_info((dir.path / "cached.info").string(), back);
    EXPECT_EQ(back.get<int>("stream.main.w.segment_count"), 11);
}

TEST(HlsWriterChunks, DataPacketsGoToTheQualitiesThatCarryScte35) {
    ScratchDir dir;
    Slices slices;
    auto writer = make_writer(false, 0, false, {tl::HlsWriter::QualityDescription("hd", "v", "a", "", "scte", "")});
    Writing run(writer);
    boost::intrusive_ptr<cmd::StreamInfo const> scte(
        new cmd::DataStreamInfoImpl(slices.channel, "scte", "scte_35", 0, {1, 90000}, "", {}, nullptr));
    writer->process(scte);
    writer->process(make_packet(scte, 0, 20));
    run.feed({slices.make({Seconds(4)})});
    auto bundles = of_type<cmd::HlsBundle>(run.emitted.messages());
    ASSERT_EQ(bundles.size(), 1u);
    auto const& chunk = bundles[0]->_chunks.at("hd");
    EXPECT_EQ(chunk._data, scte);
    write_text(dir.path / "seg.ts", std::string(chunk._bindata.begin(), chunk._bindata.end()));
    std::string const kinds =
        command_output("ffprobe -v quiet -f mpegts -show_entries stream=codec_type -of csv=p=0 '" +
                       (dir.path / "seg.ts").string() + "'");
    // ffprobe lists the program's streams, then the file's.
    EXPECT_TRUE(kinds.ends_with("\nvideo\naudio\ndata\n")) << kinds;
}

TEST(HlsWriterHttp, CommandsThatChangeNothingAreNotAnsweredWithSuccess) {
    auto writer = make_writer(false);
    HttpProbe probe([&](boost::shared_ptr<utility::http::Server> const& s) { writer->on_http(s); });
    for (std::string const command : {"set", "docroot", "fragmap"}) {
        std::string const answer = probe.request("GET", "/module/w/" + command);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not found\r\n")) << answer;
    }
}

TEST(HlsWriterFactory, ReadsQualitiesFlagsAndAttributes) {
    auto build = [](std::string const& info) { return make_module(fa::create_HlsWriter, info); };
    auto attributes_of = [&](std::string const& info) {
        auto writer = build("quality { id hd\n video v }\n" + info);
        Emitted emitted;
        emitted.connect_to(*writer);
        Slices slices;
        writer->process(slices.make({Seconds(4)}, {slices.v}));
        EXPECT_TRUE(emitted.wait_for(1));
        return of_type<cmd::HlsBundle>(emitted.messages()).at(0)->_attributes;
    };
    EXPECT_EQ(attributes_of("name hd\naudio_group_id aac"), "NAME=\"hd\",AUDIO=\"aac\"");
    EXPECT_EQ(attributes_of("subtitles subs"), "SUBTITLES=\"subs\"");
    EXPECT_EQ(attributes_of("name hd\nsubtitles subs"), "NAME=\"hd\",SUBTITLES=\"subs\"");
    EXPECT_EQ(attributes_of(""), "");

    EXPECT_TRUE(build(""));
    EXPECT_TRUE(build("quality { id a\n audio x }\nquality { id s\n video v\n options { language eng } }"));
    EXPECT_THROW(build("quality { video v }"), tl::flowassembler::BadKey);
    try {
        build("quality { id hd\n sub s }");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Video or audio must be set for quality hd");
    }
    EXPECT_THROW(build("drm yes"), tl::flowassembler::BadKey);
    EXPECT_THROW(build("rotate true"), tl::flowassembler::BadKey);
    EXPECT_TRUE(build("drm \"\"\ndrm no"));

    // "buffer_gops" without a value holds slices back; "off" does not.
    for (auto [flag, bundles] : {std::pair{"buffer_gops \"\"", 0u}, {"buffer_gops off", 1u}}) {
        Writing run(
            boost::static_pointer_cast<tl::HlsWriter>(build(std::string("quality { id hd\n video v }\n") + flag)));
        Slices slices;
        run.feed({slices.make({Seconds(4)}, {slices.v})});
        EXPECT_EQ(run.bundles().size(), bundles) << flag;
    }
}

}  // namespace
