/*
 * Drives the saver that turns the subtitle packets of GOP slices into WebVTT segment files, one
 * per rendition, and announces each file with a SegmentWritten message. The fixture builds a saver
 * in a scratch directory, feeds it a channel, stream descriptions and slices, and lets it settle
 * before messages and files are read. The tests go through placement, buffering, cuts and cues,
 * renditions, disk errors and HTTP requests, and end with the factory that reads configuration
 * text. A file that already exists stops the writer, so loops that reuse the directory drop the
 * saver and remove its output after each round.
 */
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "file_write_step.hpp"
#include "rendition_test_helpers.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/subsaver.hpp"
#include "utility/except.hpp"
#include "utility/system.hpp"

using namespace tessaline_test;

namespace {

using Rendition = tl::HlsSubSaver::RenditionDescription;

// Slices are stamped on a time line of their own that starts here, so file names have
// thirteen digits while subtitle times stay small.
constexpr long base_s = 1700000000;

// One subtitle as the tests write it. slice() turns both times into whole milliseconds.
struct Sub {
    double at;        // seconds
    double duration;  // seconds
    std::string text;
    std::string stream = "sub1";
};

// Settings of the saver. The tests fill them with designated initializers, so the fields must keep
// the order in which those lists name them. An empty list of renditions selects the mode in which
// each WebVTT stream gets a rendition named after itself.
struct Options {
    double segment_length = 4;
    bool dont_overlap = true;
    bool cut_subs = false;
    bool buffer = false;
    int32_t segment_count = 0;
    bool save_sequence = false;
    std::vector<Rendition> renditions{Rendition("sub1", "en", "English", "en", false, false, false)};
};

class SubSaverTest : public ::testing::Test {
protected:
    // Destroys a saver left from an earlier call, but not the files it wrote. The channel and the
    // streams go in before any slice can.
    void make(Options const& o, std::vector<std::string> const& streams = {"sub1"}) {
        saver.emplace((dir.path / "www").string(), ::getuid(), ::getgid(), o.segment_count, o.save_sequence,
                      o.segment_length, o.dont_overlap, o.renditions, o.cut_subs, o.buffer);
        saver->feed(channel);
        for (auto const& name : streams)
            saver->feed(stream(name));
    }

    // Describes a name once and hands out the same object from then on, so packets refer to the
    // very description that was fed and a test can compare pointers with subs. A test that needs a
    // second description of a name calls make_subtitle_stream itself.
    boost::intrusive_ptr<cmd::SubtitleStreamInfo const> stream(std::string const& name) {
        auto& s = subs[name];
        if (!s)
            s = make_subtitle_stream(channel, name);
        return s;
    }

    // A slice of `duration` seconds from `from`: a video packet at its start, then the subtitles.
    boost::intrusive_ptr<cmd::GopSlice> slice(double from, double duration, std::vector<Sub> const& in = {},
                                              char cut = ' ', bool discontinuity = false) {
        // The video packet gives a slice without subtitles a timed packet too. Without it the
        // saver would pass the slice over and the segment would miss its time.
        std::vector<cmd::MediaPktPtr> packets{make_packet(video, std::lround(from * 1000), 1, true)};
        for (auto const& s : in)
            packets.push_back(
                make_subtitle(stream(s.stream), std::lround(s.at * 1000), std::lround(s.duration * 1000), s.text));
        // Times are rounded to milliseconds before they become fractions, so 0.1 turns into
        // exactly 100/1000 and neighbouring slices meet without a gap.
        Seconds const start = Seconds(base_s) + Seconds(std::lround(from * 1000), 1000);
        return make_slice(start, Seconds(std::lround(duration * 1000), 1000), packets, cut, discontinuity);
    }

    // Two-second slices from 0 to `until` seconds, each with the subtitles that start in it.
    void feed_slices(double until, std::vector<Sub> const& all, std::map<double, char> const& cuts = {}) {
        // The window is half open: a subtitle at 6.0 goes into the slice from 6, not into the one
        // from 4. With 12 as the end, a subtitle at 12 or later is not fed at all.
        for (double from = 0; from < until; from += 2) {
            std::vector<Sub> in;
            for (auto const& s : all)
                if (s.at >= from && s.at < from + 2)
                    in.push_back(s);
            // Cuts are found by the exact start of a slice. A key that is not an even whole second
            // below the end is silently unused.
            auto const cut = cuts.find(from);
            saver->feed(slice(from, 2, in, cut == cuts.end() ? ' ' : cut->second));
        }
    }

    std::vector<boost::intrusive_ptr<cmd::SegmentWritten const>> written() {
        // Messages come from work the saver does after feed() returns, so reading them without
        // settling could miss a segment.
        settle(*saver);
        return of_type<cmd::SegmentWritten>(saver->emitted.messages());
    }

    // The files written, by segment start in seconds after the base, for one rendition.
    std::map<double, std::string> files(std::string const& id = "en") {
        // The start 1700000004000 becomes the key 4. Each text is read through the root, id and
        // name in its message, so a message that names the wrong place fails the test as well.
        std::map<double, std::string> out;
        for (auto const& w : written())
            if (w->_stream_id == id)
                out[(w->_segtime_ms - base_s * 1000) / 1000.0] = read_file(w->_root / w->_stream_id / w->_filename);
        return out;
    }

    // Declared before the saver, so it is destroyed after it and the directory outlives the
    // writer.
    ScratchDir dir;
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel("ch");
    boost::intrusive_ptr<cmd::StreamInfo const> video = make_video(channel, "v", {1, 1000});
    std::map<std::string, boost::intrusive_ptr<cmd::SubtitleStreamInfo const>> subs;
    std::optional<FilterHarness<tl::HlsSubSaver>> saver;
};

// Subtitles of the strategy cases: A runs past the first segment end, B is short, C
// ends exactly where the third segment starts.
std::vector<Sub> const strategy_subs{{3.0, 2, "A"}, {4.5, 1, "B"}, {6.0, 2, "C"}};

// One strategy with the files expected from it, keyed by segment start. A start that is absent
// means that no file may have been written for it.
struct StrategyCase {
    char const* what;
    bool dont_overlap;
    bool buffer;
    std::map<double, std::string> files;
};

// Segments start at 0, 4 and 8. Under the previous-packet rule A is split at 4, and its rest ends
// where B starts, at 4.5. With overlap A goes whole into both segments it touches, and C, which
// ends at exactly 8, is repeated in the segment from 8. Buffered, that segment is missing, since
// only 4 of the 6 seconds needed are held. Buffered overlap writes A once, in the segment from 4
// and ended by B, and leaves out C, which no subtitle has followed yet.
StrategyCase const strategies[] = {
    {"previous-packet rule",
     true,
     false,
     {{0, vtt_file({{"00:03.000", "00:04.000", "A"}})},
      {4,
       vtt_file({{"00:04.000", "00:04.500", "A"}, {"00:04.500", "00:05.500", "B"}, {"00:06.000", "00:08.000", "C"}})},
      {8, vtt_file({})}}},
    {"overlap",
     false,
     false,
     {{0, vtt_file({{"00:03.000", "00:05.000", "A"}})},
      {4,
       vtt_file({{"00:03.000", "00:05.000", "A"}, {"00:04.500", "00:05.500", "B"}, {"00:06.000", "00:08.000", "C"}})},
      {8, vtt_file({{"00:06.000", "00:08.000", "C"}})}}},
    {"previous-packet rule, buffered",
     true,
     true,
     {{0, vtt_file({{"00:03.000", "00:04.000", "A"}})},
      {4,
       vtt_file({{"00:04.000", "00:04.500", "A"}, {"00:04.500", "00:05.500", "B"}, {"00:06.000", "00:08.000", "C"}})}}},
    {"overlap, buffered",
     false,
     true,
     {{0, vtt_file({})}, {4, vtt_file({{"00:03.000", "00:04.500", "A"}, {"00:04.500", "00:05.500", "B"}})}}},
};

}  // namespace

TEST_F(SubSaverTest, EachStrategyPlacesSubtitlesInSegmentsItsOwnWay) {
    for (auto const& c : strategies) {
        make({.dont_overlap = c.dont_overlap, .buffer = c.buffer});
        feed_slices(12, strategy_subs);
        EXPECT_EQ(files(), c.files) << c.what;
        saver.reset();
        fs::remove_all(dir.path / "www");
    }
}

// The sources end at 10 s, within D: the segment in progress is written, with the slices
// still held and each stream's last subtitle, which the end cuts where the strategy cuts
// at a segment's end. A stop that is not that end leaves it.
TEST_F(SubSaverTest, TheSourcesEndWritesTheSegmentInProgressInEveryStrategy) {
    struct Case {
        char const* what;
        bool dont_overlap;
        bool buffer;
        // Text of the file from 8. D runs from 9 to 12: three strategies cut it at 10, where the
        // sources end, while plain overlap keeps its own end.
        std::string last;
    } const cases[] = {
        {"previous-packet rule", true, false, vtt_file({{"00:09.000", "00:10.000", "D"}})},
        {"overlap", false, false, vtt_file({{"00:06.000", "00:08.000", "C"}, {"00:09.000", "00:12.000", "D"}})},
        {"previous-packet rule, buffered", true, true, vtt_file({{"00:09.000", "00:10.000", "D"}})},
        {"overlap, buffered", false, true,
         vtt_file({{"00:06.000", "00:08.000", "C"}, {"00:09.000", "00:10.000", "D"}})},
    };
    auto with_d = strategy_subs;
    with_d.push_back({9.0, 3, "D"});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        make({.dont_overlap = c.dont_overlap, .buffer = c.buffer});
        feed_slices(10, with_d);
        // Reading the files also waits until all slices are handled, so the stop below finds just
        // the two seconds from 8 to 10 in progress.
        EXPECT_FALSE(files().contains(8));
        saver->feed(tl::job_stop());
        ASSERT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(saver->emitted.messages()).empty(); }));
        auto const all = files();
        ASSERT_TRUE(all.contains(8)) << all.size();
        EXPECT_EQ(all.at(8), c.last);
        EXPECT_EQ(all.rbegin()->first, 8);
        auto const w = written();
        EXPECT_EQ(w.back()->_segdur_ms, 2000);
        saver.reset();
        fs::remove_all(dir.path / "www");
    }
}

// A configured stream that has not come is told while slices come, at most once a
// second with a count and the streams that came; at the first StopAll it fails the job. A
// stream that came in another format than WebVTT fails it too, as refused.
TEST_F(SubSaverTest, AConfiguredStreamThatNeverCameIsToldAndFailsTheJob) {
    struct Case {
        char const* what;
        std::string codec;
        // Left without a value where the warning must not appear: a stream that came in a refused
        // format is not a missing one.
        std::optional<std::string> told;
        std::string line;
        std::string failure;
    } const cases[] = {
        {"never came", "", "s: WARNING! elementary stream not found: sub9 (streams that came: sub1, v)",
         "[ERROR] {s} Stream never arrived: sub9; streams that came: sub1, v", "output s: stream sub9 never arrived"},
        {"not WebVTT", "mov_text", std::nullopt, "[ERROR] {s} Nothing written: stream sub9 is not WebVTT",
         "output s: stream sub9 is not WebVTT"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure reason is not part of a saver and outlives it, so it is cleared before each
        // case and once more after the last.
        tl::JobFailure::clear();
        LogCapture log;
        make({.renditions = {Rendition("sub1", "en", "en", "", false, false, false),
                             Rendition("sub9", "de", "de", "", false, false, false)}});
        saver->filter->set_name("s");
        if (!c.codec.empty())
            saver->feed(make_subtitle_stream(channel, "sub9", c.codec));
        // Ten slices of one second give ten reports of the missing stream, and full segments from
        // 0 and 4 for the rendition that works. The video stream reaches the saver only with these
        // slices, yet the messages list it among those that came.
        for (int i = 0; i < 10; ++i)
            saver->feed(slice(i, 1, {{i + 0.5, 0.2, "x"}}));
        auto const w = written();
        EXPECT_FALSE(w.empty());
        for (auto const& m : w)
            EXPECT_EQ(m->_stream_id, "en");
        // The test feeds no StopAll of its own. Taking the harness down ends the saver, so the
        // failure is looked at only after this.
        saver.reset();
        // As at a program's end: what is still counted is told.
        utility::logger::release_held();
        if (c.told) {
            auto const told = told_lines(log.text(), *c.told);
            // Events are the occurrences, lines what was printed for them. The slices arrive much
            // faster than one a second, so ten events fold into a few lines.
            EXPECT_EQ(told.events, 10) << log.text();
            EXPECT_LE(told.lines, 3u) << log.text();
        } else {
            EXPECT_FALSE(log.has("elementary stream not found")) << log.text();
        }
        EXPECT_EQ(told_lines(log.text(), c.line).lines, 1u) << log.text();
        EXPECT_EQ(tl::JobFailure::reason(), c.failure);
        fs::remove_all(dir.path / "www");
    }
    tl::JobFailure::clear();
}

TEST_F(SubSaverTest, BufferingWaitsForOneAndAHalfSegmentsAndKeepsTheRest) {
    // One and a half segments are 6 s. The third slice reaches that, so 4 s leave as a segment and
    // 2 s stay. The slice from 6 brings the rest to 4 s, which is too little, and the one from 8
    // to 6 s again.
    make({.buffer = true});
    saver->feed(slice(0, 2));
    saver->feed(slice(2, 2));
    EXPECT_TRUE(written().empty());
    saver->feed(slice(4, 2));
    auto w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_segtime_ms, base_s * 1000);
    EXPECT_EQ(w[0]->_segdur_ms, 4000);
    saver->feed(slice(6, 2));
    EXPECT_EQ(written().size(), 1u);
    saver->feed(slice(8, 2));
    w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1]->_segtime_ms, (base_s + 4) * 1000);
}

TEST_F(SubSaverTest, BufferingWithoutAMinimumStillTakesOneSliceAtATime) {
    // With a length of 0 there is nothing to wait for, so each slice of two seconds becomes a
    // segment and the third one starts at 4.
    make({.segment_length = 0, .buffer = true});
    feed_slices(6, {});
    auto const w = written();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2]->_segtime_ms, (base_s + 4) * 1000);
    EXPECT_EQ(w[2]->_segdur_ms, 2000);
}

TEST_F(SubSaverTest, CutsEndSegmentsAndSilenceSubtitlesDuringTheBreak) {
    make({.cut_subs = true});
    // The out cut at 2 ends the first segment early. The subtitles at 2.5 and 4.5 fall into the
    // break and vanish, though a file with no subtitles is still written for it. The in cut at 6
    // brings subtitles back.
    feed_slices(12, {{1.0, 0.5, "before"}, {2.5, 1, "cut"}, {4.5, 1, "inside"}, {6.5, 1, "back"}, {8.5, 1, "after"}},
                {{2, 'o'}, {6, 'i'}});
    EXPECT_EQ(files(), (std::map<double, std::string>{{0, vtt_file({{"00:01.000", "00:01.500", "before"}})},
                                                      {2, vtt_file({})},
                                                      {6, vtt_file({{"00:06.500", "00:07.500", "back"}})},
                                                      {8, vtt_file({{"00:08.500", "00:09.500", "after"}})}}));
    std::vector<int64_t> durations;
    for (auto const& w : written())
        durations.push_back(w->_segdur_ms);
    // The segment of the break gets its full 4 s, the one that opens with the in cut has 2 s, and
    // the next is full again.
    EXPECT_EQ(durations, (std::vector<int64_t>{2000, 4000, 2000, 4000}));
}

TEST_F(SubSaverTest, WithoutCutSubsCutSlicesAreOrdinary) {
    make({});
    // With cut_subs off the same two cuts neither end a segment nor silence anything, so the
    // starts stay at 0, 4 and 8.
    feed_slices(12, {{4.5, 1, "inside"}}, {{2, 'o'}, {6, 'i'}});
    auto const f = files();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f.at(4), vtt_file({{"00:04.500", "00:05.500", "inside"}}));
}

TEST_F(SubSaverTest, AnOutCutRightAfterASegmentEndStartsNoBlackout) {
    make({.cut_subs = true});
    // The segment from 0 is already full when the out cut comes at 4, so there is none in progress
    // to end, and the subtitle at 4.5 is written.
    feed_slices(8, {{4.5, 1, "shown"}}, {{4, 'o'}});
    EXPECT_EQ(files().at(4), vtt_file({{"00:04.500", "00:05.500", "shown"}}));
}

TEST_F(SubSaverTest, CutsAreLogged) {
    LogCapture log;
    // The level belongs to the log category and not to this saver. It is therefore put back, and
    // only after settle(), so that no line of the slices is lost.
    utility::logger::adjust_category("hlssubsaver", utility::logger::NOTICE);
    make({.cut_subs = true});
    feed_slices(8, {}, {{2, 'o'}, {6, 'i'}});
    settle(*saver);
    utility::logger::adjust_category("hlssubsaver", utility::logger::WARNING);
    EXPECT_TRUE(log.contains("out of network slice, cutting"));
    EXPECT_TRUE(log.contains("in network slice, cutting"));
    EXPECT_TRUE(log.contains("HlsSubSaver got cue: "));
    EXPECT_TRUE(log.contains(", size: 0"));
    // The directories 1700, 00 and 00 repeat the leading digits of the file name.
    EXPECT_TRUE(log.contains("saved:\"" + (dir.path / "www/en/1700/00/00/1700000000000.vtt").string() + "\""));
}

TEST_F(SubSaverTest, ACueWithADurationCutsSubtitlesInEveryStrategy) {
    for (auto const& c : strategies) {
        make({.dont_overlap = c.dont_overlap, .buffer = c.buffer});
        // Out of network from 5 s for 30 s.
        saver->feed(new cmd::CutCue(stream("sub1"), 5000, true));
        // A second cue for the same moment, now with a duration. The break lasts until 35 s,
        // beyond all that is fed below. The cues work although cut_subs is off.
        boost::intrusive_ptr<cmd::CutCue> cue(new cmd::CutCue(stream("sub1"), 5000, true));
        cue->set_duration(30000);
        saver->feed(cue);
        // The buffered strategies need all 14 s: the segment from 8, where B would show up, is
        // written only once 6 s are held from there.
        feed_slices(14, {{4.0, 2, "A"}, {9.0, 1, "B"}});
        // The strategies do not put a subtitle into the same segments, so the files are joined and
        // only what they share is checked: A ends at the cue and B is gone.
        std::string all;
        for (auto const& [at, text] : files())
            all += text;
        EXPECT_NE(all.find("00:04.000 --> 00:05.000\nA\n"), std::string::npos) << c.what;
        EXPECT_EQ(all.find("00:09.000"), std::string::npos) << c.what;
        saver.reset();
        fs::remove_all(dir.path / "www");
    }
}

TEST_F(SubSaverTest, CuesAreStoredWithTheirEndsAndForgottenOnceBehind) {
    LogCapture log;
    utility::logger::adjust_category("hlssubsaver", utility::logger::DEBUG);
    make({});
    boost::intrusive_ptr<cmd::CutCue> cue(new cmd::CutCue(stream("sub1"), 5000, true));
    // The duration turns into a cue of its own: 5000 + 30000 is 35000 ms. The log lists cue times
    // in microseconds, with 1 for out and 0 for in.
    cue->set_duration(30000);
    saver->feed(cue);
    saver->feed(new cmd::CutCue(stream("sub1"), 50000, true));
    saver->feed(new cmd::CutCue(stream("sub1"), 5000, false));
    // At 40 s the cues at 5 and 35 s are behind and go. The one at 50 s is still ahead and stays.
    saver->feed(slice(40, 2));
    settle(*saver);
    utility::logger::adjust_category("hlssubsaver", utility::logger::WARNING);
    EXPECT_TRUE(log.contains("Got cue: "));
    EXPECT_TRUE(log.contains("Stored cues: CUE(5000000, 1), CUE(35000000, 0), CUE(50000000, 1)\n"));
    EXPECT_TRUE(log.contains("Remove outdated cues"));
    EXPECT_TRUE(log.contains("Remaining cues: CUE(50000000, 1)\n"));
}

TEST_F(SubSaverTest, ADiscontinuityMarksTheSegmentOfEveryRendition) {
    make({.renditions = {Rendition("sub1", "en", "en", "", false, false, false),
                         Rendition("sub2", "fr", "fr", "", false, false, false)}},
         {"sub1", "sub2"});
    // The first two slices form one segment. The flag comes with the second of them and still
    // marks the whole segment in both renditions, which are w[0] and w[1]. The segment from 4
    // starts without it.
    saver->feed(slice(0, 2));
    saver->feed(slice(2, 2, {}, ' ', true));
    saver->feed(slice(4, 4));
    auto const w = written();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_TRUE(w[0]->_is_discontinuity && w[1]->_is_discontinuity);
    EXPECT_FALSE(w[2]->_is_discontinuity || w[3]->_is_discontinuity);
}

TEST_F(SubSaverTest, LegacyModeMakesARenditionOfEveryWebVttStream) {
    make({.renditions = {}}, {"sub1", "sub2"});
    // Describes sub1 again with another time base. This makes no second rendition, and the segment
    // still refers to the first description, as the check of _sub below shows.
    saver->feed(make_subtitle_stream(channel, "sub1", "webvtt", {1, 90000}));
    feed_slices(4, {{1, 1, "one", "sub1"}, {1, 1, "two", "sub2"}});
    auto const w = written();
    ASSERT_EQ(w.size(), 2u);
    std::set<std::string> attributes, paths;
    for (auto const& m : w) {
        attributes.insert(m->_attributes);
        paths.insert((fs::path(m->_stream_id) / m->_filename).string());
        EXPECT_EQ(m->_sub, subs[m->_stream_id]);
        EXPECT_FALSE(m->_stream_inf);
        EXPECT_EQ(m->_channel, channel);
    }
    EXPECT_EQ(attributes, (std::set<std::string>{"TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"sub1\"",
                                                 "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"sub2\""}));
    EXPECT_EQ(paths, (std::set<std::string>{"sub1/1700/00/00/1700000000000.vtt", "sub2/1700/00/00/1700000000000.vtt"}));
    EXPECT_EQ(files("sub2").at(0), vtt_file({{"00:01.000", "00:02.000", "two"}}));
}

TEST_F(SubSaverTest, ConfiguredModeWritesOnlyTheListedStreamsUnderTheirIds) {
    // sub2 comes but is not listed, and sub3 is listed but does not come. Neither gets a file, and
    // the missing one does not hold up sub1.
    make({.renditions = {Rendition("sub1", "en", "English", "en", true, true, true),
                         Rendition("sub3", "de", "de", "", false, false, false)}},
         {"sub1", "sub2"});
    feed_slices(4, {{1, 1, "one", "sub1"}, {1, 1, "two", "sub2"}});
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_stream_id, "en");
    EXPECT_EQ(
        w[0]->_attributes,
        "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES,FORCED=YES");
    EXPECT_EQ(files().at(0), vtt_file({{"00:01.000", "00:02.000", "one"}}));
}

TEST_F(SubSaverTest, AStreamArrivingDuringASegmentJoinsAtTheNextOne) {
    make({.renditions = {}});
    saver->feed(slice(0, 2));
    saver->feed(stream("sub2"));
    // The segment from 0 is still open when sub2 is described, so its subtitle at 2.5 is dropped
    // and its first file is the one from 4.
    saver->feed(slice(2, 2, {{2.5, 1, "early", "sub2"}}));
    saver->feed(slice(4, 4, {{4.5, 1, "late", "sub2"}}));
    auto const late = files("sub2");
    EXPECT_EQ(late, (std::map<double, std::string>{{4, vtt_file({{"00:04.500", "00:05.500", "late"}})}}));
    EXPECT_EQ(files("sub1").size(), 2u);
}

TEST_F(SubSaverTest, OtherSubtitleFormatsAreRefused) {
    LogCapture log;
    // No stream is fed here, so the only sub1 described to the saver is the one in the refused
    // format.
    make({.renditions = {}}, {});
    saver->feed(make_subtitle_stream(channel, "sub1", "mov_text"));
    saver->feed(slice(0, 4, {{1, 1, "x"}}));
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(log.contains("HLS supports WebVTT subtitles only"));
}

TEST_F(SubSaverTest, SegmentTimesAreWholeMillisecondsAndDurationsTruncated) {
    make({});
    // The start lies 1.2345 ms after the base and becomes 1 ms. The duration of 4.0049 s becomes
    // 4004 ms, where rounding would give 4005.
    saver->feed(make_slice(Seconds(base_s) + Seconds(12345, 10000000), Seconds(40049, 10000),
                           {make_packet(video, 1, 1, true)}));
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_segtime_ms, base_s * 1000 + 1);
    EXPECT_EQ(w[0]->_segdur_ms, 4004);
    EXPECT_EQ(w[0]->_filename, "1700/00/00/1700000000001.vtt");
    EXPECT_EQ(w[0]->_root, dir.path / "www");
    auto const st = utility::utils::system::Stat((dir.path / "www/en/1700/00/00/1700000000001.vtt").string());
    // The mask keeps the permission bits and drops the file type, which the mode also contains.
    EXPECT_EQ(st.mode() & 0777, created_mode(0664));
}

TEST_F(SubSaverTest, TheCounterAdvancesPerRenditionFileAndIsSaved) {
    make({.segment_count = 10,
          .save_sequence = true,
          .renditions = {Rendition("sub1", "en", "en", "", false, false, false),
                         Rendition("sub2", "fr", "fr", "", false, false, false)}},
         {"sub1", "sub2"});
    ModuleOverHttp module(dir, "HlsSubSaver", saver->filter);
    saver->feed(slice(0, 4));
    std::set<std::string> ivs;
    for (auto const& w : written())
        ivs.insert(w->_iv);
    // One segment in two renditions takes two numbers, 10 and 11, written as 32 hexadecimal
    // digits. The saved value is the next one to use, 12.
    EXPECT_EQ(ivs, (std::set<std::string>{"0x0000000000000000000000000000000a", "0x0000000000000000000000000000000b"}));
    EXPECT_EQ(module.saved("segment_count"), "12");
}

TEST_F(SubSaverTest, OnlyTheFirstChannelIsPassedOn) {
    make({});
    // The second channel is swallowed: it is not sent on, and the segment written after it still
    // carries the first.
    saver->feed(make_channel("other"));
    saver->feed(slice(0, 4));
    auto const out = saver->emitted.messages();
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_channel, channel);
    auto const channels = of_type<cmd::Channel>(saver->emitted.messages());
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0], channel);
}

TEST_F(SubSaverTest, SlicesWithoutTimedPacketsArePassedOver) {
    make({});
    // This slice lasts a whole segment but holds no packet, so it makes no file and the first
    // segment starts at 4.
    saver->feed(make_slice(Seconds(base_s), Seconds(4), {}));
    saver->feed(slice(4, 4));
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_segtime_ms, (base_s + 4) * 1000);
}

TEST_F(SubSaverTest, AFileThatExistsStopsTheWriter) {
    make({});
    settle(*saver);
    fs::path const path = dir.path / "www/en/1700/00/00/1700000000000.vtt";
    write_text(path, "old");
    auto const s = slice(0, 4);
    try {
        // Called directly instead of being fed, so that the exception arrives in this test. The
        // settle() above makes sure that the channel and the stream have been handled by then.
        saver->filter->handler(s.get());
        ADD_FAILURE() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), EEXIST);
        EXPECT_TRUE(std::string(e.what()).ends_with(":opening " + path.string()));
    }
    EXPECT_EQ(read_file(path), "old");
}

// A rendition's file that a full, read-only or failing disk refuses is lost, not the
// job: no file is left, the other rendition goes on, and the rendition's next file
// follows lost ones.
TEST_F(SubSaverTest, FilesTheDiskRefusesAreLostNotTheJob) {
    make({.renditions = {Rendition("sub1", "en", "en", "", false, false, false),
                         Rendition("sub2", "fr", "fr", "", false, false, false)}},
         {"sub1", "sub2"});
    LogCapture log;
    fs::path const refused_file = dir.path / "www/fr/1700/00/00/1700000000000.vtt";
    {
        // Writes to this one file fail only while this object lives. The saver has to settle
        // inside the block, or the slice might be written after the failure has ended.
        FailingWrites const full(refused_file, ENOSPC);
        saver->feed(slice(0, 4));
        settle(*saver);
    }
    saver->feed(slice(4, 4));
    std::map<std::string, std::vector<bool>> discontinuities;
    // A lost file is not announced, so fr has a single entry, for its second segment. That one is
    // marked as a discontinuity, while en was written throughout and has no mark.
    for (auto const& w : written())
        discontinuities[w->_stream_id].push_back(w->_is_discontinuity);
    EXPECT_EQ(discontinuities["en"], (std::vector<bool>{false, false}));
    EXPECT_EQ(discontinuities["fr"], (std::vector<bool>{true}));
    EXPECT_FALSE(fs::exists(refused_file));
    EXPECT_TRUE(log.contains("subtitle segment lost: cannot write " + refused_file.string() + ": error=28"));
    EXPECT_TRUE(log.contains("writing again after 1 subtitle segment lost"));
}

TEST_F(SubSaverTest, DocrootAnswersTheOldRootAndMovesTheNextSegment) {
    make({});
    ModuleOverHttp module(dir, "HlsSubSaver", saver->filter);
    std::string const fresh = (dir.path / "fresh").string();
    // The change is answered with the root in use until now. No slice has been fed yet, so even
    // the first segment goes to the new one.
    EXPECT_EQ(module.request("GET", "/module/writer/docroot?set=" + fresh),
              std::make_pair(std::string("HTTP/1.1 200 OK"), (dir.path / "www").string()));
    saver->feed(slice(0, 4));
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_root, fresh);
    EXPECT_TRUE(fs::exists(fs::path(fresh) / "en/1700/00/00/1700000000000.vtt"));
    EXPECT_EQ(module.saved("docroot"), fresh);
    EXPECT_EQ(module.request("GET", "/module/writer/docroot").second, fresh);
}

TEST_F(SubSaverTest, DocrootRefusesUnsafeRootsAndOtherRequests) {
    make({});
    ModuleOverHttp module(dir, "HlsSubSaver", saver->filter);
    module.expect_refusals((dir.path / "www").string());
}

namespace {

// A saver made by the factory from INFO text, fed one stream "sub1" and a scenario that
// tells the keys apart: two subtitles in a first slice, then a cue-in cut.
std::map<std::string, std::string> factory_files(std::string const& info) {
    ScratchDir dir;
    auto const channel = make_channel("ch");
    auto const video = make_video(channel, "v", {1, 1000});
    auto const sub = make_subtitle_stream(channel, "sub1");
    // A lasts from 0.5 to 5.5 s and B from 1 to 1.5 s, so A shows whether it is clipped at B's
    // start. With a segment_length of 10 the slices are too short to fill a segment, and a file
    // appears only if the cut at 2 s ends it.
    std::vector<MessagePtr> const input{
        sub,
        make_slice(
            Seconds(base_s), Seconds(2),
            {make_packet(video, 0, 1, true), make_subtitle(sub, 500, 5000, "A"), make_subtitle(sub, 1000, 500, "B")}),
        make_slice(Seconds(base_s + 2), Seconds(2), {make_packet(video, 2000, 1, true)}, 'i')};
    // The key joins the rendition id, the end of the _iv and the attributes. The _iv is 0x and 32
    // digits, so substr(32) leaves the last two: a counter of 7 reads 07.
    std::map<std::string, std::string> out;
    for (auto const& w : of_type<cmd::SegmentWritten>(
             module_output(fa::create_HlsSubSaver, "docroot " + dir.path.string() + "\n" + info, "", input)))
        out[w->_stream_id + " " + w->_iv.substr(32) + " " + w->_attributes] =
            read_file(w->_root / w->_stream_id / w->_filename);
    return out;
}

}  // namespace

TEST(HlsSubSaverFactory, ReadsFlagsBooleansAndRenditions) {
    // A ends at B's start when dont_overlap is on, and keeps its own end when it is off.
    std::string const clipped = vtt_file({{"00:00.500", "00:01.000", "A"}, {"00:01.000", "00:01.500", "B"}});
    std::string const own = vtt_file({{"00:00.500", "00:05.500", "A"}, {"00:01.000", "00:01.500", "B"}});
    std::string const legacy = "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"sub1\"";
    struct Case {
        std::string info;
        std::map<std::string, std::string> files;
    };
    // No files are expected where the cut is not obeyed, whatever dont_overlap says. In the
    // renditions, a missing name is replaced by the id, a default rendition is also marked
    // AUTOSELECT, and fr gets no file because sub2 never comes.
    for (auto const& c : std::vector<Case>{
             {"segment_length 10\ncut_subs \"\"\ndont_overlap true", {{"sub1 00 " + legacy, clipped}}},
             {"segment_length 10\ncut_subs on\ndont_overlap false", {{"sub1 00 " + legacy, own}}},
             {"segment_length 10\ncut_subs off\ndont_overlap 1", {}},
             {"segment_length 10", {}},
             {"segment_length 10\ncut_subs 1\ndont_overlap 1\nsave_sequence true\nsegment_count 7",
              {{"sub1 07 " + legacy, clipped}}},
             {"cut_subs 1\ndont_overlap 1\nquality { stream sub1\nid en\ndefault yes }\nquality { stream sub2\nid fr }",
              {{"en 00 TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en\",DEFAULT=YES,AUTOSELECT=YES", clipped}}},
             {"cut_subs 1\ndont_overlap 1\nquality { stream sub1\nid en\nname English\nlanguage en\nautoselect on\n"
              "forced \"\" }",
              {{"en 00 TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",LANGUAGE=\"en\",AUTOSELECT=YES", clipped}}},
         })
        EXPECT_EQ(factory_files(c.info), c.files) << c.info;
    // dont_overlap and save_sequence refuse the word yes, although default accepts it inside a
    // quality block above.
    for (char const* bad : {"dont_overlap yes", "segment_length ten", "save_sequence yes\nsegment_count 7"})
        EXPECT_THROW(make_module(fa::create_HlsSubSaver, bad), tl::flowassembler::BadKey) << bad;
}

TEST(HlsSubSaverFactory, RefusesIncompleteRenditionsAndUnknownOwners) {
    auto const build = [](std::string const& info) { return make_module(fa::create_HlsSubSaver, info); };
    // A rendition needs both its stream and its id, and each of these two lacks one.
    EXPECT_THROW(build("quality { id en }"), tl::flowassembler::BadKey);
    EXPECT_THROW(build("quality { stream sub1 }"), tl::flowassembler::BadKey);
    expect_refused(fa::create_HlsSubSaver, "user nobody:no-such-group", "Cannot find group 'no-such-group'");
    // An owner without a group is accepted. This needs an account called nobody on the machine
    // that runs the test.
    EXPECT_TRUE(build("user nobody"));
}
