/*
 * Feeds recorded and made-up packets to a muxer and checks the files, pipes, log lines and job
 * failure that result. make_muxer() builds the filter from configuration text, MuxerRun passes it
 * messages and waits for them, and probe() reads the finished output back as codec, identifier and
 * packet count per stream. stop() must come before probing unless the streams ended by themselves.
 * Most media come from one sample that the tests share and do not change. Log levels and the job
 * failure are shared by the whole process, so tests that touch them put them back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <boost/property_tree/info_parser.hpp>

#include "mediadump_helpers.hpp"
#include "tessaline/avmuxer.hpp"
#include "tessaline/jobfailure.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// Raises the muxer's category for one test, so its INFO and NOTICE lines are written.
class MuxerLogAtNotice {
public:
    MuxerLogAtNotice() { utility::logger::adjust_category("avmuxer", utility::logger::NOTICE); }
    // Sets WARNING outright and does not remember the level it found, so objects of this class
    // must not be nested.
    ~MuxerLogAtNotice() { utility::logger::adjust_category("avmuxer", utility::logger::WARNING); }
};

// The text is in Boost's INFO format. The tree is local, so the factory has to read what it needs
// before it returns.
boost::shared_ptr<tl::Filter> make_muxer(std::string const& config) {
    boost::property_tree::ptree params;
    std::istringstream in(config);
    boost::property_tree::read_info(in, params);
    return fa::create_AVMuxer({nullptr, &params, ""});
}

// Feeds messages to a muxer and waits until it handled them all.
class MuxerRun {
public:
    // Connected before anything is fed, so that no emitted message is lost.
    explicit MuxerRun(boost::shared_ptr<tl::Filter> muxer) : filter(std::move(muxer)) { emitted.connect_to(*filter); }
    // Its timers must not find it after the test.
    ~MuxerRun() { destroy(filter); }

    void feed(MessagePtr const& m) { filter->process(m); }
    template <class Range>
    void feed_all(Range const& msgs) {
        for (auto const& m : msgs)
            feed(m);
    }
    // Descriptions go before packets, so the muxer knows its streams when the first packet comes.
    void feed_media(DumpSource const& media) {
        feed(media.channel);
        feed_all(media.streams);
        feed_all(media.packets);
    }

    // The job's end: the output is completed.
    void stop() {
        // The StopAll travels through the muxer and is looked for by address, so a StopAll that
        // the muxer sends on its own account is not mistaken for it.
        MessagePtr const marker(new cmd::StopAll);
        feed(marker);
        ASSERT_TRUE(eventually([&] {
            auto m = emitted.messages();
            return std::find(m.begin(), m.end(), marker) != m.end();
        }));
    }

    // Waits until everything fed so far was handled, through a FilterCommand.
    void settle() {
        std::atomic<bool> done = false;
        filter->schedule([&] { done = true; });
        ASSERT_TRUE(eventually([&] { return done.load(); }));
    }

    // Declared before the filter and so destroyed after it: the filter's output has a place to go
    // for as long as the filter exists.
    Emitted emitted;
    boost::shared_ptr<tl::Filter> filter;
};

std::vector<fs::path> files_in(fs::path const& dir) {
    std::vector<fs::path> out;
    for (auto const& e : fs::directory_iterator(dir))
        out.push_back(e.path());
    // Directory order is unspecified. Sorted, "out.mp4" comes before "out_1.mp4" because '.' is
    // less than '_', so a plain name precedes its time-stamped successors.
    std::sort(out.begin(), out.end());
    return out;
}

// A shared sample: two seconds of H.264 and AAC in MPEG-TS.
DumpSource const& sample() {
    // Made on first use and kept for the whole run. The scratch directory ends with the lambda, so
    // the messages are used after the file they were read from has gone.
    static DumpSource const media = [] {
        ScratchDir dir;
        make_media(dir.file("in.ts"), av_args);
        return dump_source(dir.file("in.ts"));
    }();
    return media;
}

// Gives the count as an int, the type that probe() results are compared with.
int packets_of(std::string const& name) {
    return static_cast<int>(sample().packets_of(name).size());
}

}  // namespace

TEST(AVMuxer, WritesMpegTsAndMp4ThatFFprobeReads) {
    ScratchDir dir;
    struct Case {
        char const* format;
        char const* file;
    } const cases[] = {{"mpegts", "out.ts"}, {"mp4", "out.mp4"}, {"matroska", "out.mkv"}};
    for (auto const& tc : cases) {
        std::string const out = dir.file(tc.file);
        {
            // The muxer lives only in this block, and stop() completes the output within it. MP4
            // in particular cannot be read until its index has been written at the end.
            MuxerRun run(
                make_muxer(std::string("streams { v0 \"\" a1 \"\" }\nformat ") + tc.format + "\nuri \"" + out + "\""));
            run.feed_media(sample());
            run.stop();
        }
        auto streams = probe(out);
        ASSERT_EQ(streams.size(), 2u) << tc.format;
        EXPECT_EQ(streams[0].codec, "h264");
        EXPECT_EQ(streams[0].packets, packets_of("v0")) << tc.format;
        EXPECT_EQ(streams[1].codec, "aac");
        EXPECT_EQ(streams[1].packets, packets_of("a1")) << tc.format;
    }
}

TEST(AVMuxer, ListedStreamsInListedOrderWithTheirPids) {
    ScratchDir dir;
    std::string const out = dir.file("out.ts");
    {
        // Identifiers may be decimal or hexadecimal: 258 comes back as 0x102. The output follows
        // the order of the list, so the sound is first although the video was described first.
        MuxerRun run(make_muxer("streams { a1 258 v0 0x101 }\nformat mpegts\nuri \"" + out + "\""));
        run.feed_media(sample());
        run.stop();
    }
    EXPECT_EQ(probe(out),
              (std::vector<Probed>{{"aac", "0x102", packets_of("a1")}, {"h264", "0x101", packets_of("v0")}}));
}

TEST(AVMuxer, AutomaticChoiceTakesFirstVideoAndFirstAudio) {
    ScratchDir dir;
    std::string const out = dir.file("out.ts");
    MuxerLogAtNotice notice;
    LogCapture log;
    {
        MuxerRun run(make_muxer("format mpegts\nuri \"" + out + "\""));
        auto const& media = sample();
        run.feed(media.channel);
        run.feed(media.streams[0]);
        // A second video arrives while the choice still lacks a sound stream. It must be turned
        // away and not fill the open place.
        run.feed(make_video(media.channel, "second video"));
        run.feed(media.streams[1]);
        run.feed_all(media.packets);
        run.stop();
    }
    EXPECT_EQ(probe(out),
              (std::vector<Probed>{{"h264", "0x100", packets_of("v0")}, {"aac", "0x101", packets_of("a1")}}));
    EXPECT_TRUE(log.contains("Reject stream second video"));
}

TEST(AVMuxer, PacketsBeforeTheOutputAreHeldAndWritten) {
    ScratchDir dir;
    std::string const out = dir.file("out.ts");
    {
        MuxerRun run(make_muxer("format mpegts\nuri \"" + out + "\""));
        auto const& media = sample();
        run.feed(media.streams[0]);
        auto video = media.packets_of("v0");
        // Only the video is known at this point, so the output cannot be built and these five
        // packets have to be held. The full count at the end shows that they were written and not
        // dropped.
        run.feed_all(std::vector(video.begin(), video.begin() + 5));
        run.feed(media.streams[1]);
        run.feed_all(std::vector(video.begin() + 5, video.end()));
        run.stop();
    }
    auto streams = probe(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].packets, packets_of("v0"));
}

TEST(AVMuxer, SlicesAreWrittenPacketByPacket) {
    ScratchDir dir;
    std::string const out = dir.file("out.ts");
    {
        MuxerRun run(make_muxer("format mpegts\nuri \"" + out + "\""));
        auto const& media = sample();
        run.feed(media.channel);
        run.feed_all(media.streams);
        // The cut at 40 falls without regard to streams or key frames; together the slices hold
        // each sample packet once, so the sum must match exactly.
        run.feed(make_slice(std::vector(media.packets.begin(), media.packets.begin() + 40)));
        run.feed(make_slice(std::vector(media.packets.begin() + 40, media.packets.end())));
        run.stop();
    }
    auto streams = probe(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].packets + streams[1].packets, static_cast<int>(sample().packets.size()));
}

TEST(AVMuxer, TimestampGoesBeforeTheExtensionOfTheFileName) {
    // The stamp is the Unix time in whole seconds.
    std::string const now = std::to_string(std::time(nullptr));
    struct Case {
        char const* uri;
        std::string expected;
    } const cases[] = {
        {"/rec/out.flv", "/rec/out_" + now + ".flv"}, {"/rec.d/out", "/rec.d/out_" + now},
        {"/rec/.hidden", "/rec/.hidden_" + now},      {"file:out.ts", "file:out_" + now + ".ts"},
        {"/a.b/c.d.ts", "/a.b/c.d_" + now + ".ts"},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(tl::AVMuxer::add_timestamp_to_uri(tc.uri), tc.expected);
}

TEST(AVMuxer, FileUris) {
    struct Case {
        char const* uri;
        bool file;
    } const cases[] = {{"/x.ts", true},      {"file:x", true}, {"file:", true},       {"file", false},
                       {"udp://h:1", false}, {"x.ts", false},  {"pipe:/tmp/p", false}};
    for (auto const& tc : cases)
        EXPECT_EQ(tl::AVMuxer::is_file(tc.uri), tc.file) << tc.uri;
}

TEST(AVMuxer, RotationStartsATimestampedFileAtAKeyFrame) {
    ScratchDir dir;
    MuxerLogAtNotice notice;
    LogCapture log;
    auto const& media = sample();
    // The second half is held back until the rotation is due, so that its next key frame is the
    // one that starts the new file.
    auto const half = media.packets.begin() + static_cast<long>(media.packets.size() / 2);
    {
        MuxerRun run(make_muxer("format mpegts\nrotation_period_s 1\nuri \"" + dir.file("out.ts") + "\""));
        run.feed(media.channel);
        run.feed_all(media.streams);
        run.feed_all(std::vector(media.packets.begin(), half));
        // The period is kept by a timer, which fires only while the event loop runs; a plain sleep
        // would not bring the rotation about.
        ASSERT_TRUE(run_loop_until([&] { return log.text().find("Rotate on next key frame") != std::string::npos; }));
        run.feed_all(std::vector(half, media.packets.end()));
        run.stop();
    }
    EXPECT_TRUE(log.contains("Rotate, saved: " + dir.file("out_")));
    auto files = files_in(dir.path);
    ASSERT_EQ(files.size(), 2u);
    int total = 0;
    for (auto const& f : files) {
        // The first file has a stamp too, since with rotation no output keeps the plain name. A
        // further number may follow the stamp.
        EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex(R"(out_\d+(-\d+)?\.ts)"))) << f;
        for (auto const& s : probe(f))
            total += s.packets;
    }
    // Added over both files, the packets must equal the sample: the change of file neither loses
    // nor repeats one.
    EXPECT_EQ(total, static_cast<int>(media.packets.size()));
}

TEST(AVMuxer, WatchdogStopsTheJobWhenNoOutputCameUp) {
    MuxerLogAtNotice notice;
    LogCapture log;
    MuxerRun run(make_muxer("format mpegts\ncheck_context 1\nuri /dev/null"));
    auto const& media = sample();
    // Without a stream list the muxer waits for a sound stream as well. None is described, so the
    // output never comes up and the one-second watchdog has to act.
    run.feed(media.streams[0]);
    run.feed_all(media.packets_of("v0"));
    ASSERT_TRUE(run_loop_until([&] {
        auto m = run.emitted.messages();
        return !m.empty() && dynamic_cast<cmd::StopAll const*>(m.back().get());
    }));
    EXPECT_TRUE(log.contains("Could not create muxer context in 1000ms. Stopping ..."));
}

TEST(AVMuxer, EndedStreamsCompleteTheFileAndANewOneFollows) {
    ScratchDir dir;
    std::string const out = dir.file("out.mp4");
    auto const& media = sample();
    auto const video = media.packets_of("v0");
    auto const audio = media.packets_of("a1");
    LogCapture log;
    MuxerRun run(make_muxer("format mp4\nuri \"" + out + "\""));
    run.feed(media.channel);
    run.feed_all(media.streams);
    run.feed_all(std::vector(video.begin(), video.begin() + 20));
    run.feed_all(std::vector(audio.begin(), audio.begin() + 20));
    // The output is complete when both streams have ended, without a StopAll. Only settle() is
    // needed before the file can be probed.
    run.feed(MessagePtr(new cmd::EndOfStream(media.streams[0].get())));
    run.feed(MessagePtr(new cmd::EndOfStream(media.streams[1].get())));
    run.settle();
    EXPECT_TRUE(log.contains("All streams ended"));
    auto first = probe(out);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].packets, 20);

    // No new description is sent: the muxer still knows the streams, and further packets alone
    // begin a second file.
    run.feed_all(std::vector(video.begin() + 20, video.end()));
    run.stop();
    auto files = files_in(dir.path);
    ASSERT_EQ(files.size(), 2u);
    // The finished file must stay as it was, which is why its successor gets a time stamp in its
    // name instead of overwriting it.
    EXPECT_EQ(probe(out), first);
    EXPECT_TRUE(std::regex_match(files[1].filename().string(), std::regex(R"(out_\d+(-\d+)?\.mp4)"))) << files[1];
    // MP4 leaves out a track without samples: only the video has packets now.
    EXPECT_EQ(probe(files[1]), (std::vector<Probed>{{"h264", "0x1", static_cast<int>(video.size()) - 20}}));
}

// A short branch may end before a slower one has described its stream: the output
// waits for every chosen stream, described or not, in both ways of choosing.
TEST(AVMuxer, AnEarlyEndWaitsForTheStreamsNotYetDescribed) {
    // The first round lists the streams; in the second the muxer chooses them itself and has to
    // keep waiting for a video.
    for (std::string const streams : {"streams { v0 \"\" a1 \"\" }\n", ""}) {
        SCOPED_TRACE(streams);
        ScratchDir dir;
        std::string const out = dir.file("out.ts");
        auto const& media = sample();
        LogCapture log;
        MuxerRun run(make_muxer(streams + "format mpegts\nuri \"" + out + "\""));
        run.feed(media.channel);
        run.feed(media.streams[1]);
        run.feed_all(media.packets_of("a1"));
        run.feed(MessagePtr(new cmd::EndOfStream(media.streams[1].get())));
        run.settle();
        // The sound has ended and is the only stream described. Completing now would give a file
        // without the video.
        EXPECT_EQ(log.text().find("All streams ended"), std::string::npos);
        run.feed(media.streams[0]);
        run.feed_all(media.packets_of("v0"));
        run.feed(MessagePtr(new cmd::EndOfStream(media.streams[0].get())));
        run.settle();
        EXPECT_TRUE(log.contains("All streams ended"));
        // The video comes first in both rounds although the sound was described and fed first, and
        // the held sound packets are written in full.
        EXPECT_EQ(probe(out),
                  (std::vector<Probed>{{"h264", "0x100", packets_of("v0")}, {"aac", "0x101", packets_of("a1")}}));
    }
}

// The job fails, naming the stream.
TEST(AVMuxer, AStreamThatNeverArrivedIsReportedAtTheStop) {
    ScratchDir dir;
    auto const& media = sample();
    LogCapture log;
    // The failure is kept for the whole process, so it is cleared before the run to drop what an
    // earlier test left, and again at the end.
    tl::JobFailure::clear();
    MuxerRun run(make_muxer("streams { v0 \"\" a1 \"\" }\nformat mpegts\nuri \"" + dir.file("out.ts") + "\""));
    run.feed(media.channel);
    run.feed(media.streams[1]);
    auto const audio = media.packets_of("a1");
    run.feed_all(audio);
    // The sound has come and ended, so at the stop only v0 may be named as the stream that never
    // arrived.
    run.feed(MessagePtr(new cmd::EndOfStream(media.streams[1].get())));
    run.stop();
    EXPECT_TRUE(log.contains("Stream never arrived: v0"));
    EXPECT_EQ(log.text().find("Stream never arrived: a1"), std::string::npos);
    // The sound was held for an output that waited for v0, so the number dropped is the number
    // fed.
    EXPECT_TRUE(log.contains("No output was written; " + std::to_string(audio.size()) + " held packets dropped"));
    EXPECT_TRUE(files_in(dir.path).empty());
    EXPECT_EQ(tl::JobFailure::reason(), "output " + dir.file("out.ts") + ": stream v0 never arrived");
    tl::JobFailure::clear();
}

// An output that cannot be built is tried again now and then while packets come, with
// one warning for the run of failures; when it has not come up in time the job fails.
TEST(AVMuxer, AnOutputThatCannotBeBuiltFailsTheJobInTime) {
    ScratchDir dir;
    LogCapture log;
    tl::JobFailure::clear();
    // The directory does not exist, so each attempt to open the output fails in the same way.
    std::string const uri = dir.file("missing") + "/out.ts";
    MuxerRun run(make_muxer("streams { v \"\" }\nformat mpegts\nuri \"" + uri + "\""));
    auto c = make_channel();
    auto v = make_video(c, "v");
    auto const started = std::chrono::steady_clock::now();
    run.feed(v);
    cmd::ts_type dts = 0;
    ASSERT_TRUE(eventually([&] {
        // Attempts are made as packets arrive, so packets have to keep coming, each one frame
        // later than the last, until the muxer gives up and sends StopAll.
        run.feed(make_packet(v, dts += 3600, 16, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto const m = run.emitted.messages();
        return std::any_of(m.begin(), m.end(),
                           [](auto const& e) { return dynamic_cast<cmd::StopAll const*>(e.get()); });
    }));
    // The job must not fail before the allowed time is over, however many attempts have failed by
    // then.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(tl::AVMuxer::create_give_up_ms));
    auto const text = log.text();
    char const failure[] = "Can't create AVMuxer Cannot open avio";
    ASSERT_NE(text.find(failure), std::string::npos) << text;
    // The first and the last occurrence are at the same place, so the warning was written once;
    // the repeats appear only as a number in a later line.
    EXPECT_EQ(text.find(failure), text.rfind(failure)) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Can't create AVMuxer: the failure above came [0-9]+ times")))
        << text;
    auto const reason = tl::JobFailure::reason();
    ASSERT_TRUE(reason);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the system's error text may follow.
    EXPECT_EQ(reason->rfind("output " + uri + ": Cannot open avio", 0), 0u) << *reason;
    tl::JobFailure::clear();
}

// A source still reading while the job ends starts no new file.
TEST(AVMuxer, NothingIsWrittenAfterTheJobsEnd) {
    ScratchDir dir;
    auto const& media = sample();
    auto const video = media.packets_of("v0");
    MuxerRun run(make_muxer("streams { v0 \"\" }\nformat mpegts\nuri \"" + dir.file("out.ts") + "\""));
    run.feed(media.streams[0]);
    run.feed_all(std::vector(video.begin(), video.begin() + 10));
    run.stop();
    // After the StopAll neither a repeated description nor more packets may open an output. A
    // single file with the 10 earlier packets must remain.
    run.feed(media.streams[0]);
    run.feed_all(std::vector(video.begin() + 10, video.end()));
    run.settle();
    EXPECT_EQ(files_in(dir.path), std::vector<fs::path>{dir.file("out.ts")});
    EXPECT_EQ(probe(dir.file("out.ts")), (std::vector<Probed>{{"h264", "0x100", 10}}));
}

TEST(AVMuxer, ErrorLimitDropsTheOutput) {
    ScratchDir dir;
    LogCapture log;
    MuxerRun run(make_muxer("streams { v \"\" }\nformat framecrc\nerror_limit 3\nuri \"" + dir.file("out") + "\""));
    auto c = make_channel();
    auto v = make_video(c, "v");
    run.feed(v);
    run.feed(make_packet(v, 90000, 16, true));
    // After a dts of 90000 a dts of 1000 goes backwards, and libavformat refuses the packet. With
    // a limit of 3, three failures are still borne and the fourth, sent below, drops the output.
    for (int failures = 0; failures < 3; ++failures)
        run.feed(make_packet(v, 1000, 16));
    // The check that follows looks for a line that must not be there, which means something only
    // when the failing packets have been handled.
    run.settle();
    EXPECT_EQ(log.text().find("Error threshold reached"), std::string::npos);
    EXPECT_TRUE(log.contains("[v] av_interleaved_write_frame error: "));
    run.feed(make_packet(v, 1000, 16));
    EXPECT_TRUE(log.contains("Error threshold reached"));
}

TEST(AVMuxer, PacketWithoutDtsGetsAStandInDtsButNoMadeUpPts) {
    ScratchDir dir;
    std::string const out = dir.file("out.crc");
    auto c = make_channel();
    auto v = make_video(c, "v", {1, 25});
    {
        MuxerRun run(make_muxer("streams { v \"\" }\nformat framecrc\nuri \"" + out + "\""));
        run.feed(v);
        run.feed(make_packet(v, 9, 8, true));
        run.feed(make_packet(v, 10, 8));
        // The packet has no dts. The muxer gives it the one after the last written, so 10 is
        // followed by 11.
        run.feed(make_packet(v, AV_NOPTS_VALUE, 8, false, 2));
        run.stop();
    }
    std::string const crc = read_file(out);
    // A framecrc line begins with the stream index, the dts and the pts.
    EXPECT_NE(crc.find("0,         10,         10,"), std::string::npos) << crc;
    // The muxer takes the unknown pts from the dts; one made from the no-value marker would
    // have lain before the dts and lost the packet.
    EXPECT_NE(crc.find("0,         11,         11,"), std::string::npos) << crc;
}

TEST(AVMuxer, NamedPipeWithoutReaderGivesNoOutput) {
    ScratchDir dir;
    LogCapture log;
    MuxerRun run(make_muxer("streams { v \"\" }\nformat mpegts\nuri \"pipe:" + dir.file("fifo") + "\""));
    // The muxer makes the FIFO when it is built, before any stream is known. Opening it for output
    // fails later because nobody reads from it.
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
    auto c = make_channel();
    run.feed(make_video(c, "v"));
    EXPECT_TRUE(log.contains("Can't create AVMuxer "));
}

TEST(AVMuxerContext, FailuresNameTheirCause) {
    ScratchDir dir;
    auto c = make_channel();
    auto v = make_video(c, "v");
    auto scte = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(c, "d", "scte_35", 0, {1, 90000}, "", {}, nullptr));
    auto unknown = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(c, "u", "no-such-codec", 0, {1, 90000}, "", {}, nullptr));
    // Each case spoils one thing and names the exact text of the exception. In the last, "v" is
    // listed but absent from the map, so the container has no stream and its header cannot be
    // written.
    struct Case {
        tl::details::AVMuxerContext::StreamMap streams;
        tl::stream_vec order;
        std::string uri;
        std::string format;
        std::string error;
    } const cases[] = {
        {{{"v", v}}, {{"v", -1}}, dir.file("a.ts"), "no-such-format", "oformat error "},
        {{{"u", unknown}}, {{"u", -1}}, dir.file("a.ts"), "mpegts", "Cannot find codec no-such-codec"},
        {{{"d", scte}},
         {{"d", -1}},
         dir.file("a.ts"),
         "mpegts",
         "Can't find AVCodecContext for scte_35 with specified params"},
        {{{"v", v}},
         {{"v", -1}},
         dir.file("no/dir/a.ts"),
         "mpegts",
         "Cannot open avio, err='No such file or directory' [-2]"},
        {{}, {{"v", -1}}, dir.file("b.ts"), "mpegts", "Cannot write header "},
    };
    tl::WriteWatch watch;
    for (auto const& tc : cases) {
        try {
            tl::details::AVMuxerContext ctx(tc.streams, tc.order, tc.uri, tc.format, "n", "p", {}, watch);
            // Reached only when the constructor did not throw, which is a failure for each of
            // these cases.
            ADD_FAILURE() << tc.error;
        } catch (std::exception const& e) {
            EXPECT_EQ(std::string(e.what()), tc.error);
        }
    }
}

TEST(AVMuxerContext, StreamsIdentifiersAndOptions) {
    ScratchDir dir;
    MuxerLogAtNotice notice;
    LogCapture log;
    auto const& media = sample();
    // With codec parameters the SCTE-35 stream can be added to the container; the same stream
    // described without them is refused in the test of the failures.
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_DATA;
    par->codec_id = AV_CODEC_ID_SCTE_35;
    auto scte = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(media.channel, "d", "scte_35", 0, {1, 90000}, "", {}, par));
    avcodec_parameters_free(&par);
    tl::WriteWatch watch;
    // An identifier of -1 leaves the choice to the muxer. The name "missing" is skipped with a log
    // line and takes no place: a1 gets index 1 and d becomes the third stream, with identifier 2.
    // An unknown option is logged and does not stop the construction.
    tl::details::AVMuxerContext ctx({{"v0", media.streams[0]}, {"a1", media.streams[1]}, {"d", scte}},
                                    {{"v0", 256}, {"missing", -1}, {"a1", 0x101}, {"d", -1}}, dir.file("out.ts"),
                                    "mpegts", "n", "p", {{"no_such_option", "1"}}, watch);
    ASSERT_NE(ctx.stream("v0"), nullptr);
    EXPECT_EQ(ctx.stream("v0")->id, 256);
    EXPECT_EQ(ctx.stream("a1")->index, 1);
    ASSERT_NE(ctx.stream("d"), nullptr);
    EXPECT_EQ(ctx.stream("d")->id, 2);
    EXPECT_EQ(ctx.stream("missing"), nullptr);
    EXPECT_TRUE(log.contains("Can't find stream missing"));
    EXPECT_TRUE(log.contains("Can't apply option no_such_option=1 to muxer"));
    // In microseconds, so 0.7 s.
    EXPECT_EQ(ctx.format_context()->max_delay, 700000);
}

// Without "format" the format is the one the ffmpeg program guesses from the name (a
// pipe's path for "pipe:"); FLV where the name says nothing, so rtmp:// keeps FLV.
TEST(AVMuxer, TheFormatFollowsTheName) {
    struct Case {
        char const* uri;
        char const* format;
    } const cases[] = {
        {"/rec/rec.ts", "mpegts"},       {"/rec/rec.mkv", "matroska"}, {"/rec/rec.mp4", "mp4"},
        {"file:rec.flv", "flv"},         {"/rec/rec", "flv"},          {"pipe:/tmp/feed.ts", "mpegts"},
        {"rtmp://h/live/stream", "flv"}, {"tcp://127.0.0.1:9", "flv"}, {"udp://239.0.0.1:1234", "flv"},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(tl::AVMuxer::format_for(tc.uri), tc.format) << tc.uri;
}

// Video that comes before its first key frame is left out, counted, so that the file's
// first picture decodes; the sound is written as it comes.
TEST(AVMuxer, TheVideoBeginsOnAKeyFrame) {
    ScratchDir dir;
    std::string const out = dir.file("out.ts");
    MuxerLogAtNotice notice;
    LogCapture log;
    auto const& media = sample();
    auto const video = media.packets_of("v0");
    // The counts below rest on this: the sample's packet 10 has to be a key frame.
    ASSERT_TRUE(video[10]->is_keyframe());
    {
        // No format is given, so ".ts" in the name selects MPEG-TS.
        MuxerRun run(make_muxer("streams { v0 \"\" a1 \"\" }\nuri \"" + out + "\""));
        run.feed(media.channel);
        run.feed_all(media.streams);
        // Starting at packet 3, packets 3 to 9 come before the key frame, which makes the 7 in the
        // log. With the 3 that were never fed, 10 are missing from the file.
        run.feed_all(std::vector(video.begin() + 3, video.end()));
        run.feed_all(media.packets_of("a1"));
        run.stop();
    }
    EXPECT_EQ(probe(out),
              (std::vector<Probed>{{"h264", "0x100", packets_of("v0") - 10}, {"aac", "0x101", packets_of("a1")}}));
    EXPECT_TRUE(log.contains("7 video packets before the first key frame left out of " + out));
}

// A FIFO whose reader stops reading: the output is dropped alone with a warning naming
// the module and the destination, what comes during the pause is discarded, and once the
// reader reads again the output is built again and written; the job fails for the loss.
TEST(AVMuxer, ADestinationThatTakesNoBytesIsDroppedAndBuiltAgainLater) {
    ScratchDir dir;
    LogCapture log;
    tl::JobFailure::clear();
    std::string const fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the muxer, so that its end of the FIFO finds a reader. Without blocking, the
    // open returns although there is no writer yet, and a read from an empty pipe returns at once.
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto const& media = sample();
    MuxerRun run(
        make_muxer("streams { v0 \"\" a1 \"\" }\nformat mpegts\nstall_timeout_ms 200\nuri \"pipe:" + fifo + "\""));
    // The name opens the warnings, so that the module can be told from others in the log.
    run.filter->set_name("rec");
    run.feed(media.channel);
    run.feed_all(media.streams);
    // Two seconds of media are more than the pipe holds.
    run.feed_all(media.packets);
    EXPECT_TRUE(log.contains("rec: output pipe:" + fifo + " took no bytes for 200 ms: dropped, built again in 200 ms"));
    run.settle();

    std::string got;
    // Empties the pipe: the loop ends when a read gives nothing or fails because no bytes are
    // waiting.
    auto const drain = [&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    };
    // Packets of its own each time: a packet already received is not taken again.
    cmd::ts_type dts = 1 << 20;
    // Each round makes room in the pipe, then sends a packet, since the output is built again only
    // when one arrives. settle() makes sure the packet was handled before the log is searched.
    ASSERT_TRUE(eventually([&] {
        drain();
        run.feed(make_packet(media.streams[1], dts += 1024, 16, true));
        run.settle();
        return log.text().find("rec: output pipe:" + fifo + " written again after a stall; ") != std::string::npos;
    }));
    drain();
    // MPEG-TS packets are 188 bytes long, so more than ten of them reached the reader.
    EXPECT_GT(got.size(), 188u * 10);
    run.stop();
    // The output came back, but packets were lost during the stall, so the job must still end as
    // failed and give their number.
    ASSERT_TRUE(tl::JobFailure::reason());
    EXPECT_TRUE(std::regex_match(
        *tl::JobFailure::reason(),
        std::regex("output pipe:" + fifo + ": [1-9][0-9]* packets discarded while its destination took no bytes")))
        << *tl::JobFailure::reason();
    tl::JobFailure::clear();
    ::close(reader);
}
