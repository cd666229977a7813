/*
 * Feeds slices of audio and video packets to an AACWriter and checks the files it leaves under a
 * scratch directory together with the SegmentWritten messages that announce them. The fixture
 * builds the writer with make, which has to come before any feeding; slices then collect in the
 * writer until a segment is long enough, and written waits for the work to settle before it
 * returns the announcements. Packet payloads spell their own time, so a file's contents show which
 * packets went into it. The factory tests at the end build the writer from configuration text
 * instead, and one test runs real encoded audio through ffmpeg and ffprobe.
 */
#include <unistd.h>

#include <optional>

#include "file_write_step.hpp"
#include "rendition_test_helpers.hpp"
#include "tessaline/aacwriter.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/except.hpp"
#include "utility/system.hpp"

using namespace tessaline_test;

namespace {

// The length is given because the text contains zero bytes, at which a plain C string would end.
// It is made of two ten-byte headers and the 44-character owner name. The literal is split before
// "com" because the c would otherwise be read as another digit of the hex escape.
std::string const id3_head(
    "ID3\x04\x00\x00\x00\x00\x00\x3f"
    "PRIV\x00\x00\x00\x35\x00\x00"
    "com.apple.streaming.transportStreamTimestamp",
    64);

// The eight timestamp bytes at the end of a file's ID3 tag.
std::string tag_timestamp(std::string const& file) {
    // The head takes 64 bytes and the zero that ends the owner name one more, so the timestamp
    // starts at 65 and the audio at 73.
    return file.substr(65, 8);
}

// Writes the most significant byte first: the shifts run from 56 down to 0, so 90000000 becomes
// four zero bytes followed by 05 5d 4a 80.
std::string timestamp_bytes(uint64_t ts) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(ts >> (56 - 8 * i)));
    return out;
}

class AacWriterTest : public ::testing::Test {
protected:
    struct Options {
        int segment_size = 4;
        int segment_count = 0;
        bool save_sequence = false;
        bool alt = false;
    };

    // Builds a new writer in place of any earlier one. The files belong to the current user and
    // group, so the test needs no special rights, and "a" is the name of the fixture's audio
    // stream.
    void make(Options const& o) {
        writer.emplace("aac", (dir.path / "www").string(), ::getuid(), ::getgid(), "a", o.segment_size, o.segment_count,
                       o.save_sequence, o.alt);
    }
    void make() { make(Options{}); }

    // A packet of the stream at a time in seconds; its bytes name the time in ms.
    cmd::MediaPktPtr packet(boost::intrusive_ptr<cmd::StreamInfo const> const& s, Seconds at) {
        // Converts seconds to ticks as a fraction and cuts to a whole tick only when the packet is
        // made: 1002 s in a 1/90000 time base gives 90180000. The payload for the same time is
        // "1002000;", its length also being the packet's size.
        Seconds const ticks = at * long{s->tb().denominator()} / long{s->tb().numerator()};
        std::string const bytes = std::to_string(at.numerator() * 1000 / at.denominator()) + ";";
        auto p = make_packet(s, ticks.numerator() / ticks.denominator(), bytes.size(), true);
        std::memcpy(p->data_storage(), bytes.data(), bytes.size());
        return p;
    }
    // A slice with a video packet and an audio packet at its start, like SyncGop's.
    boost::intrusive_ptr<cmd::GopSlice> slice(Seconds ts, Seconds duration, bool discontinuity = false) {
        // The video packet is there so that the writer has something to leave out.
        return make_slice(ts, duration, {packet(video, ts), packet(audio, ts)}, ' ', discontinuity);
    }
    // Slices of one duration from a start, fed in order.
    void feed_slices(Seconds start, Seconds duration, int n) {
        // Each slice starts where the one before it ends, the start being computed as a fraction
        // so that 2.5 s slices do not drift.
        for (int i = 0; i < n; ++i)
            writer->feed(slice(start + duration * long{i}, duration));
    }
    // Returns what has been announced since the writer was made, not just the news since the last
    // call, so a test that calls it twice sees the earlier segments again.
    std::vector<boost::intrusive_ptr<cmd::SegmentWritten const>> written() {
        settle(*writer);
        return of_type<cmd::SegmentWritten>(writer->emitted.messages());
    }
    // The path is put together from the announcement, so reading the file also proves that the
    // announced parts lead to it.
    fs::path file_of(cmd::SegmentWritten const& w) const { return w._root / w._stream_id / w._filename; }

    // Declared before the writer, so it is destroyed after it and the directory is still there
    // while the writer shuts down.
    ScratchDir dir;
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel("ch");
    boost::intrusive_ptr<cmd::StreamInfo const> video = make_video(channel, "v");
    boost::intrusive_ptr<cmd::StreamInfo const> audio = make_audio(channel, "a");
    std::optional<FilterHarness<tl::AACWriter>> writer;
};

}  // namespace

TEST_F(AacWriterTest, ASegmentEndsAtTheFirstSliceThatReachesTheLength) {
    struct Case {
        Seconds slice;
        int slices;
        std::vector<int64_t> durations_ms;
    };
    // With a length of 6 s, three 2 s slices reach it exactly, two 4 s slices overshoot to 8 s and
    // three 2.5 s slices to 7.5 s. Each count leaves one slice over, which must stay held and not
    // show up as a third segment.
    for (auto const& c : std::vector<Case>{
             {Seconds(2), 7, {6000, 6000}}, {Seconds(4), 5, {8000, 8000}}, {Seconds(5, 2), 7, {7500, 7500}}}) {
        make({.segment_size = 6});
        feed_slices(Seconds(1000), c.slice, c.slices);
        auto const w = written();
        std::vector<int64_t> durations;
        for (auto const& m : w)
            durations.push_back(m->_segdur_ms);
        EXPECT_EQ(durations, c.durations_ms) << c.slice;
        ASSERT_EQ(w.size(), 2u);
        // The second segment starts exactly where the first one ends, whatever the overshoot was.
        EXPECT_EQ(w[1]->_segtime_ms - w[0]->_segtime_ms, c.durations_ms[0]);
        writer.reset();
        // The next round produces the same file names, and the writer refuses to replace a file
        // that exists.
        fs::remove_all(dir.path / "www");
    }
}

TEST_F(AacWriterTest, ALengthOfZeroMakesEverySliceASegment) {
    make({.segment_size = 0});
    // The first slice already satisfies a length of zero, so no slice waits for another.
    feed_slices(Seconds(1000), Seconds(2), 3);
    EXPECT_EQ(written().size(), 3u);
}

TEST_F(AacWriterTest, FilesAreNamedByTheirStartInMilliseconds) {
    make();
    writer->feed(slice(Seconds(1700000005123, 1000), Seconds(4)));
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_segtime_ms, 1700000005123);
    // The directories are cut from the digits of the name: four, then two, then two. A shorter
    // name such as 1000000 has one digit left for the last of them and lands in 1000/00/0.
    EXPECT_EQ(w[0]->_filename, "1700/00/00/1700000005123.aac");
    EXPECT_EQ(w[0]->_root, dir.path / "www");
    EXPECT_EQ(w[0]->_stream_id, "aac");
    EXPECT_TRUE(fs::exists(dir.path / "www/aac/1700/00/00/1700000005123.aac"));
}

TEST_F(AacWriterTest, AFileIsTheTimestampTagFollowedByTheAudio) {
    make();
    feed_slices(Seconds(1000), Seconds(2), 2);
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    std::string const file = read_file(file_of(*w[0]));
    // The tag takes 64 + 1 + 8 = 73 bytes, and the two payloads of eight characters follow.
    ASSERT_EQ(file.size(), 73u + 16u);
    EXPECT_EQ(file.substr(0, 64), id3_head);
    EXPECT_EQ(file[64], '\0');
    // The slices begin at 1000 s, which is 1000 * 90000 = 90000000 ticks.
    EXPECT_EQ(tag_timestamp(file), timestamp_bytes(90000000));
    // Without a stream configuration the muxer adds no framing of its own.
    EXPECT_EQ(file.substr(73), "1000000;1002000;");
}

TEST_F(AacWriterTest, TheTagHoldsTheFirstPacketsTimeIn90kHzUnitsModulo2To33) {
    struct Case {
        cmd::timebase_type tb;
        cmd::ts_type dts;
        uint64_t expected;
    };
    // One second gives 90000 from either of the first two time bases, 3 ms gives 270, and 2^33 + 5
    // wraps around to 5. The slice stays at 1000 s throughout, so a tag made from the slice's time
    // instead of the packet's would fail.
    for (auto const& c : std::vector<Case>{{{1, 90000}, 90000, 90000},
                                           {{1, 48000}, 48000, 90000},
                                           {{1, 90000}, (int64_t{1} << 33) + 5, 5},
                                           {{1, 1000}, 3, 270}}) {
        // Replaces the fixture's stream with one in the time base under test before the packet is
        // made from it.
        audio = new cmd::AudioStreamInfoImpl(channel, "a", "aac", 16000, c.tb, "", 48000, cmd::AudioLayout("stereo"),
                                             AV_SAMPLE_FMT_FLTP, {}, nullptr);
        make();
        auto const s = make_slice(Seconds(1000), Seconds(4), {make_packet(audio, c.dts, 1, true)});
        writer->feed(s);
        auto const w = written();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(tag_timestamp(read_file(file_of(*w[0]))), timestamp_bytes(c.expected)) << c.dts;
        writer.reset();
        fs::remove_all(dir.path / "www");
    }
}

TEST_F(AacWriterTest, OnlyTheFirstStreamOfTheGivenNameIsWritten) {
    make();
    auto const other = make_audio(channel, "b");
    // Has the same name as the fixture's stream but is another object. The writer must stay with
    // the first one it met, so the packet "1001000;" may not appear in the file.
    auto const again = make_audio(channel, "a");
    writer->feed(make_slice(Seconds(1000), Seconds(4),
                            {packet(other, Seconds(1000)), packet(audio, Seconds(1000)), packet(again, Seconds(1001)),
                             packet(audio, Seconds(1002))}));
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(read_file(file_of(*w[0])).substr(73), "1000000;1002000;");
    EXPECT_EQ(w[0]->_audio, audio);
    EXPECT_EQ(w[0]->_channel, channel);
    EXPECT_FALSE(w[0]->_video || w[0]->_sub || w[0]->_data);
}

TEST_F(AacWriterTest, ASegmentWithoutThatStreamWritesNothingAndKeepsTheCounter) {
    make({.segment_count = 5});
    // This slice is long enough to end a segment but holds just video. No file comes of it and the
    // counter stays at 5, which the next segment then gets as its IV.
    writer->feed(make_slice(Seconds(1000), Seconds(4), {packet(video, Seconds(1000))}));
    feed_slices(Seconds(1004), Seconds(4), 2);
    auto const w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0]->_segtime_ms, 1004000);
    EXPECT_EQ(w[0]->_iv, "0x00000000000000000000000000000005");
    EXPECT_EQ(w[1]->_iv, "0x00000000000000000000000000000006");
    EXPECT_FALSE(fs::exists(dir.path / "www/aac/1000/00/0/1000000.aac"));
}

// The sources' end ends the presentation: the slices held become its last, shorter
// segment, announced before the end passes on. A stop that is not that end (one raised
// inside a branch) leaves them, as a stopped job's next run goes on from whole segments.
TEST_F(AacWriterTest, TheSourcesEndWritesTheSlicesHeldAsTheLastShorterSegment) {
    make({.segment_size = 6});
    // The first three slices fill a segment of 6 s; the fourth, at 1006 s, stays held until the
    // end arrives.
    feed_slices(Seconds(1000), Seconds(2), 4);
    ASSERT_EQ(written().size(), 1u);
    writer->feed(tl::job_stop());
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(writer->emitted.messages()).empty(); }));
    auto const w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1]->_segtime_ms, 1006000);
    EXPECT_EQ(w[1]->_segdur_ms, 2000);
    EXPECT_EQ(read_file(file_of(*w[1])).substr(73), "1006000;");
    auto const all = writer->emitted.messages();
    auto const last = std::find(all.begin(), all.end(), MessagePtr(w[1]));
    auto const end = std::find(all.begin(), all.end(), tl::job_stop());
    // Comparing positions in the message list shows that the last segment is announced before the
    // stop goes on downstream.
    EXPECT_LT(last, end);
    // Nothing is held any more: a second end writes nothing.
    writer->feed(tl::job_stop());
    EXPECT_EQ(written().size(), 2u);
}

// A stream name no slice holds: one line at once, then the rest counted, naming what the
// slices hold; at the first StopAll the job fails naming it.
TEST_F(AacWriterTest, AStreamNoSliceHoldsIsToldWithACountAndFailsTheJob) {
    // The failure reason is shared beyond this test's objects, so it is cleared before the test
    // and again after it, lest another test see it.
    tl::JobFailure::clear();
    LogCapture log;
    make();
    writer->filter->set_name("aw");
    for (int i = 0; i < 10; ++i)
        writer->feed(make_slice(Seconds(1000 + i), Seconds(1), {packet(video, Seconds(1000 + i))}));
    EXPECT_TRUE(written().empty());
    writer.reset();
    // As at a program's end: what is still counted is told.
    utility::logger::release_held();
    // Ten slices lack the stream, and the log must account for all ten in no more than three
    // lines.
    auto const told = told_lines(log.text(), "aw: WARNING! elementary stream not found: a (the slice holds v)");
    EXPECT_EQ(told.events, 10) << log.text();
    EXPECT_LE(told.lines, 3u) << log.text();
    EXPECT_TRUE(log.contains("[ERROR] {aw} Stream never arrived: a; streams that came: v")) << log.text();
    EXPECT_EQ(tl::JobFailure::reason(), "output aw: stream a never arrived");
    tl::JobFailure::clear();
}

TEST_F(AacWriterTest, AnnouncesTheRenditionForThePlaylists) {
    for (bool alt : {false, true}) {
        make({.alt = alt});
        writer->filter->setAttributes("CODECS=\"mp4a.40.2\"");
        writer->feed(slice(Seconds(1000), Seconds(2)));
        // The mark sits on the second slice, in the middle of the first segment. The whole segment
        // must carry it, and the one after it must not.
        writer->feed(slice(Seconds(1002), Seconds(2), true));
        writer->feed(slice(Seconds(1004), Seconds(4)));
        auto const w = written();
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0]->_attributes, "CODECS=\"mp4a.40.2\"");
        // A variant stream gets its own entry, an alternative rendition does not, so this flag is
        // the opposite of alt.
        EXPECT_EQ(w[0]->_stream_inf, !alt);
        EXPECT_TRUE(w[0]->_is_discontinuity);
        EXPECT_FALSE(w[1]->_is_discontinuity);
        EXPECT_TRUE(w[0]->_keyuri.empty());
        writer.reset();
        fs::remove_all(dir.path / "www");
    }
}

TEST_F(AacWriterTest, SavedSequencesContinueInTheConfiguration) {
    make({.segment_count = 41, .save_sequence = true});
    ModuleOverHttp module(dir, "AACWriter", writer->filter);
    feed_slices(Seconds(1000), Seconds(4), 2);
    auto const w = written();
    ASSERT_EQ(w.size(), 2u);
    // Counting starts at 41, so the second segment has 42, or 2a in hex. What is saved is the
    // number for the next segment, 43, so that a restart does not use one twice.
    EXPECT_EQ(w[1]->_iv, "0x0000000000000000000000000000002a");
    EXPECT_EQ(module.saved("segment_count"), "43");
}

TEST_F(AacWriterTest, AFileThatExistsStopsTheWriter) {
    make();
    write_text(dir.path / "www/aac/1000/00/0/1000000.aac", "old");
    auto const s = slice(Seconds(1000), Seconds(4));
    try {
        // The handler is called directly, not through feed, so that the exception is thrown into
        // this test's own call and can be caught here.
        writer->filter->handler(s.get());
        ADD_FAILURE() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), EEXIST);
        EXPECT_TRUE(
            std::string(e.what()).ends_with(":creating " + (dir.path / "www/aac/1000/00/0/1000000.aac").string()));
    }
    // The refusal must leave the earlier contents as they were.
    EXPECT_EQ(read_file(dir.path / "www/aac/1000/00/0/1000000.aac"), "old");
}

// A full, read-only or failing disk costs the segments it refuses: no file is left, the
// counter does not advance for them, and the next segment written follows lost ones.
TEST_F(AacWriterTest, SegmentsTheDiskRefusesAreLostNotTheJob) {
    for (int const err : {ENOSPC, EROFS}) {
        SCOPED_TRACE(err);
        make();
        LogCapture log;
        feed_slices(Seconds(1000), Seconds(4), 1);
        // Waits until the first segment is on disk; otherwise the failure set up next could hit it
        // as well.
        settle(*writer);
        {
            FailingWrites const refused = FailingWrites::below(dir.path / "www", err);
            feed_slices(Seconds(1004), Seconds(4), 2);
            // The refused slices have to be handled while this scope is open, because the failing
            // writes end with the object.
            settle(*writer);
        }
        feed_slices(Seconds(1012), Seconds(4), 1);
        auto const w = written();
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0]->_segtime_ms, 1000000);
        EXPECT_FALSE(w[0]->_is_discontinuity);
        // Two segments were lost in between, so this one is marked as a discontinuity. Its IV is
        // 1, not 3, because lost segments do not use up a number.
        EXPECT_EQ(w[1]->_segtime_ms, 1012000);
        EXPECT_TRUE(w[1]->_is_discontinuity);
        EXPECT_EQ(w[1]->_iv, "0x00000000000000000000000000000001");
        EXPECT_FALSE(fs::exists(dir.path / "www/aac/1004/00/0/1004000.aac"));
        EXPECT_FALSE(fs::exists(dir.path / "www/aac/1008/00/0/1008000.aac"));
        EXPECT_TRUE(
            log.contains("segment lost: cannot write " + (dir.path / "www/aac/1004/00/0/1004000.aac").string()));
        EXPECT_TRUE(log.contains("writing again after 2 segments lost"));
        EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos);
        fs::remove_all(dir.path / "www");
    }
}

TEST_F(AacWriterTest, DocrootAnswersTheOldRootAndMovesTheNextSegment) {
    make();
    ModuleOverHttp module(dir, "AACWriter", writer->filter);
    // Half a segment is waiting when the root changes. The segment is completed afterwards and
    // goes to the new root as a whole, including the slice fed before the change.
    writer->feed(slice(Seconds(1000), Seconds(2)));
    std::string const fresh = (dir.path / "fresh").string();
    // A set answers with the root that was in force until then; the plain request at the end
    // returns the new one.
    EXPECT_EQ(module.request("GET", "/module/writer/docroot?set=" + fresh),
              std::make_pair(std::string("HTTP/1.1 200 OK"), (dir.path / "www").string()));
    EXPECT_EQ(module.saved("root"), fresh);
    writer->feed(slice(Seconds(1002), Seconds(2)));
    auto const w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_root, fresh);
    EXPECT_TRUE(fs::exists(fs::path(fresh) / "aac/1000/00/0/1000000.aac"));
    EXPECT_EQ(module.request("GET", "/module/writer/docroot").second, fresh);
}

TEST_F(AacWriterTest, DocrootRefusesUnsafeRootsAndOtherRequests) {
    make();
    ModuleOverHttp module(dir, "AACWriter", writer->filter);
    module.expect_refusals((dir.path / "www").string());
}

namespace {

// An AAC track of a few seconds made by the ffmpeg program and read back as packets.
class EncodedAudio {
public:
    explicit EncodedAudio(fs::path const& file) {
        // The tone lasts 9 s so that it covers the 8 s the test cuts into slices. A failed run is
        // reported here, and the open below then throws. ASSERT is no choice, as it returns from
        // the function and a constructor does not allow that.
        EXPECT_EQ(std::system(("ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:sample_rate=48000:duration=9 "
                               "-ac 2 -c:a aac -b:a 64k '" +
                               file.string() + "'")
                                  .c_str()),
                  0);
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, file.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
            throw std::runtime_error("cannot read " + file.string());
        AVStream const* st = in->streams[0];
        AVCodecParameters const* par = st->codecpar;
        // The codec configuration goes along with the stream description; with it the muxer can
        // frame the packets so that players can decode the file.
        std::string const extradata(reinterpret_cast<char const*>(par->extradata), par->extradata_size);
        stream = new cmd::AudioStreamInfoImpl(make_channel("ch"), "a", "aac", 8000,
                                              {st->time_base.num, st->time_base.den}, extradata, par->sample_rate,
                                              cmd::AudioLayout("stereo"), AV_SAMPLE_FMT_FLTP, {}, nullptr);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(in, pkt) >= 0) {
            auto p = make_packet(stream, pkt->dts, pkt->size, true);
            // The bytes are copied because av_packet_unref gives up the buffer before the next
            // read.
            std::memcpy(p->data_storage(), pkt->data, pkt->size);
            packets.push_back(p);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&in);
    }

    boost::intrusive_ptr<cmd::AudioStreamInfo const> stream;
    std::vector<cmd::MediaPktPtr> packets;
};

}  // namespace

TEST_F(AacWriterTest, EncodedAudioBecomesSegmentsThatPlay) {
    EncodedAudio const source(dir.path / "tone.m4a");
    ASSERT_FALSE(source.packets.empty());
    make();
    auto const tb = source.stream->tb();
    // Two-second slices, as key frames every 2 s would cut them.
    for (long start = 0; start < 8; start += 2) {
        std::vector<cmd::MediaPktPtr> in_slice;
        for (auto const& p : source.packets) {
            Seconds const at(p->dts() * tb.numerator(), tb.denominator());
            // The interval is half open, so a packet exactly on a boundary goes into one slice and
            // not into two. Packets before 0 s or from 8 s on are left out.
            if (at >= start && at < start + 2)
                in_slice.push_back(p);
        }
        // The slices lie around 1000 s while the packets keep their own times from 0, so the tag
        // checked below must come from the packets.
        writer->feed(make_slice(Seconds(1000 + start), Seconds(2), in_slice));
    }
    auto const w = written();
    ASSERT_EQ(w.size(), 2u);
    for (auto const& m : w) {
        fs::path const file = file_of(*m);
        EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                                 file.string() + "'"),
                  "aac,48000,2\n");
        // Decodes the whole file and throws the result away; errors are sent to the captured
        // output, so an empty string means there were none.
        EXPECT_EQ(command_output("ffmpeg -v error -nostdin -i '" + file.string() + "' -f null - 2>&1"), "");
        EXPECT_EQ(read_file(file).substr(0, 64), id3_head);
    }
    // The second segment starts with the first packet at or after 4 s.
    auto const first = std::find_if(source.packets.begin(), source.packets.end(), [&](auto const& p) {
        return Seconds(p->dts() * tb.numerator(), tb.denominator()) >= 4;
    });
    // With packets on multiples of 1024 ticks of 1/48000 s, the first at or after 192000 would be
    // 192512, which is 360960 in 90 kHz units.
    EXPECT_EQ(tag_timestamp(read_file(file_of(*w[1]))),
              timestamp_bytes(av_rescale_q((*first)->dts(), AVRational{tb.numerator(), tb.denominator()}, {1, 90000})));
}

namespace {

// The writer a factory makes from INFO text with a module-name suffix, fed with
// one-second slices, and what it announces.
std::vector<boost::intrusive_ptr<cmd::SegmentWritten const>> segments_of(std::string const& info,
                                                                         std::string const& suffix, int slices) {
    // The audio ticks at 48000 a second, so slice i and its packet both stand at 1000 + i seconds.
    auto const audio = make_audio(make_channel("ch"), "a");
    std::vector<MessagePtr> input;
    for (int i = 0; i < slices; ++i)
        input.push_back(make_slice(Seconds(1000 + i), Seconds(1), {make_packet(audio, (1000 + i) * 48000, 1, true)}));
    return of_type<cmd::SegmentWritten>(module_output(fa::create_AACWriter, info, suffix, input));
}

}  // namespace

TEST(AacWriterFactory, DefaultsGiveAVariantStreamOfFourSecondSegments) {
    ScratchDir dir;
    // No id is configured, so the module-name suffix "eng" serves as the stream's id and
    // directory. Four one-second slices give exactly one segment of the default length.
    auto const w = segments_of("root " + dir.path.string() + "\nstream a", "eng", 4);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->_stream_id, "eng");
    EXPECT_EQ(w[0]->_segdur_ms, 4000);
    EXPECT_EQ(w[0]->_attributes, "CODECS=\"mp4a.40.2\"");
    EXPECT_TRUE(w[0]->_stream_inf);
    EXPECT_EQ(w[0]->_iv, "0x00000000000000000000000000000000");
    auto const st = utility::utils::system::Stat((w[0]->_root / w[0]->_stream_id / w[0]->_filename).string());
    // Without a user key the file belongs to the user running the test.
    EXPECT_EQ(st.uid(), ::getuid());
    EXPECT_EQ(st.mode() & 0777, created_mode(0644));
}

TEST(AacWriterFactory, ReadsTheKeysByTheTreesOwnConversions) {
    ScratchDir dir;
    std::string const base = "root " + dir.path.string() + "\nstream a\nid aud\n";
    struct Case {
        std::string keys;
        int slices;
        int64_t duration_ms;
        std::string iv_tail;
        std::string attributes;
    };
    // A segment_count alone changes nothing: the IV still ends in 00, and it takes save_sequence
    // to make counting start at 9. An alternative without further keys gets an empty group, the
    // name "..." and NO for both flags, and no LANGUAGE at all.
    for (auto const& c : std::vector<Case>{
             {"segment_length 2", 2, 2000, "00", "CODECS=\"mp4a.40.2\""},
             {"segment_count 9", 4, 4000, "00", "CODECS=\"mp4a.40.2\""},
             {"save_sequence true\nsegment_count 9", 4, 4000, "09", "CODECS=\"mp4a.40.2\""},
             {"alternative 1", 4, 4000, "00", "TYPE=AUDIO,GROUP-ID=\"\",NAME=\"...\",DEFAULT=NO,AUTOSELECT=NO"},
             {"alternative true\ngroup_id aac\nlanguage en\nname English\ndefault YES\nautoselect YES", 4, 4000, "00",
              "TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES"},
         }) {
        auto const w = segments_of(base + c.keys, "", c.slices);
        ASSERT_EQ(w.size(), 1u) << c.keys;
        EXPECT_EQ(w[0]->_stream_id, "aud");
        EXPECT_EQ(w[0]->_segdur_ms, c.duration_ms) << c.keys;
        // The IV is "0x" and 32 digits, so position 32 leaves the last two.
        EXPECT_EQ(w[0]->_iv.substr(32), c.iv_tail) << c.keys;
        EXPECT_EQ(w[0]->_attributes, c.attributes) << c.keys;
        EXPECT_EQ(w[0]->_stream_inf, c.attributes.starts_with("CODECS")) << c.keys;
        // Every case starts at 1000 s under the same id, so the old file has to go before the next
        // one is written.
        fs::remove_all(dir.path / "aud");
    }
    // Numbers with trailing text and the word "yes" are refused rather than taken as a default.
    // The bad segment_count is paired with save_sequence 1, the setting under which the count has
    // an effect.
    for (char const* bad :
         {"segment_length 10s", "save_sequence yes", "save_sequence 1\nsegment_count x", "alternative yes"})
        EXPECT_THROW(segments_of(base + bad, "", 4), fa::BadKey) << bad;
}

TEST(AacWriterFactory, RefusesAnUnknownOwnerBeforeMissingKeys) {
    auto const build = [](std::string const& info) { return make_module(fa::create_AACWriter, info); };
    EXPECT_THROW(build("root /x"), tl::flowassembler::BadKey);
    EXPECT_THROW(build("stream a"), tl::flowassembler::BadKey);
    // Neither root nor stream is given here, yet the error is about the user, which shows that the
    // owner is looked up first.
    expect_refused(fa::create_AACWriter, "user no-such-user-here", "Cannot find user 'no-such-user-here'");
}
