/*
 * Runs a demuxer over short media files and checks the messages it emits, from the channel and
 * stream descriptions through the packets to the closing Stop. Parameters go into
 * DemuxerRunUnderTest, whose start() begins the run and whose until_stop() drives the event loop
 * until a Stop has been collected; read_to_stop() joins these steps and also gives the time taken.
 * Options on the filter have to be set before start(). Runs that end the process or never end by
 * themselves are placed in a death test's child process, which reports through its exit code.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "inputs_helpers.hpp"
#include "tessaline/avdemuxer.hpp"
#include "tessaline/demuxerrun.hpp"
#include "tessaline/jobstop.hpp"

namespace {

using namespace tessaline_test;
using tl::AVDemuxer;

// A demuxer named "in" over url, its messages collected until its run ends.
struct DemuxerRunUnderTest {
    explicit DemuxerRunUnderTest(AVDemuxer::Params const& p) : h(p) { h.filter->set_name("in"); }

    // The clock is read before the start, so that the measured time includes opening the input.
    void start() {
        begun = std::chrono::steady_clock::now();
        tl::start(h.filter);
    }
    bool stopped() { return count_of<cmd::Stop>(h.emitted.messages()) > 0; }
    // Waits for the run's Stop, running the event loop for the timeout timer.
    std::vector<MessagePtr> until_stop() {
        EXPECT_TRUE(run_loop_until([&] { return stopped(); }));
        ended = std::chrono::steady_clock::now();
        return h.emitted.messages();
    }
    // Has a meaning only after until_stop(), which sets the end time.
    double seconds() const { return std::chrono::duration<double>(ended - begun).count(); }

    SourceHarness<AVDemuxer> h;
    std::chrono::steady_clock::time_point begun, ended;
};

// Holds the messages themselves, so they can be examined after the demuxer that emitted them is
// gone.
struct Outcome {
    std::vector<MessagePtr> msgs;
    double seconds;
};

// Reads the input of p to the Stop that ends the run.
Outcome read_to_stop(AVDemuxer::Params const& p) {
    DemuxerRunUnderTest run(p);
    run.start();
    auto msgs = run.until_stop();
    return {std::move(msgs), run.seconds()};
}

AVDemuxer::Params params(std::string url) {
    AVDemuxer::Params p(std::move(url));
    p._name = "";
    return p;
}

TEST(AVDemuxer, ParamsFromAUrlAlone) {
    AVDemuxer::Params p("udp://h:1");
    EXPECT_EQ(p._url, "udp://h:1");
    EXPECT_EQ(p._name_template, "{{name}}.{{type}}.{{#}}");
    EXPECT_FALSE(p._name);
    EXPECT_EQ(p._timeout_ms, 0);
    EXPECT_FALSE(p._loop || p._shift_ts || p._realtime);
    EXPECT_TRUE(p._program_names.empty());
}

TEST(AVDemuxer, ReadsAFileToItsEnd) {
    MediaDir dir;
    std::string const file = av_ts(dir, 2);
    LogCapture log;
    utility::logger::adjust_category("avdemuxer", utility::logger::NOTICE);
    DemuxerRunUnderTest run(params(file));
    run.start();
    // Waits for StopAll and not for Stop as until_stop() does: StopAll comes last, and messages
    // copied at the Stop could lack it.
    ASSERT_TRUE(run_loop_until([&] { return count_of<cmd::StopAll>(run.h.emitted.messages()) > 0; }));
    auto const msgs = run.h.emitted.messages();

    ASSERT_GE(msgs.size(), 2u);
    auto const channel = dynamic_cast<cmd::Channel const*>(msgs.front().get());
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name(), file);
    auto const video = of_type<cmd::VideoStreamInfo>(msgs);
    auto const audio = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    // The name template is filled with the filter's name "in", the type letter and a number
    // counted per type, so video and audio both begin at 0.
    EXPECT_EQ(video[0]->name(), "in.v.0");
    EXPECT_EQ(video[0]->codec(), "h264");
    EXPECT_EQ(video[0]->width(), 160u);
    EXPECT_EQ(video[0]->fps(), cmd::rational_type(25, 1));
    EXPECT_EQ(video[0]->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(audio[0]->name(), "in.a.0");
    EXPECT_EQ(audio[0]->sample_fmt(), AV_SAMPLE_FMT_S16);
    // Two seconds at 25 frames per second give exactly 50 pictures. For the sound only a lower
    // bound is set.
    EXPECT_EQ(packets_of(msgs, "in.v.0").size(), 50u);
    EXPECT_GT(packets_of(msgs, "in.a.0").size(), 80u);
    EXPECT_EQ(count_of<cmd::EndOfStream>(msgs), 2u);
    EXPECT_EQ(count_of<cmd::Stop>(msgs), 1u);
    // The channel's Stop, then the job's StopAll: nothing else reads, so the job ends.
    EXPECT_TRUE(dynamic_cast<cmd::Stop const*>(msgs[msgs.size() - 2].get()));
    // Compared by address: the last message is the same object that job_stop() returns.
    EXPECT_EQ(msgs.back(), tl::job_stop());
    EXPECT_TRUE(log.contains("av_read_frame: code="));
    EXPECT_TRUE(log.contains("AVDemuxer timeout ms: 0"));
}

TEST(AVDemuxer, AnInputThatDoesNotOpenEndsWithALoneStop) {
    LogCapture log;
    auto const run = read_to_stop(params("/nonexistent/input.ts"));
    ASSERT_EQ(run.msgs.size(), 1u);
    EXPECT_TRUE(dynamic_cast<cmd::Stop const*>(run.msgs[0].get()));
    // Without a timeout the failed open ends the run at once, and no interruption may be logged.
    EXPECT_LT(run.seconds, 1.0);
    EXPECT_TRUE(log.contains("Open input error, err="));
    EXPECT_EQ(log.text().find("AVDemuxer interrupted"), std::string::npos);
}

TEST(AVDemuxer, WithATimeoutAFailedOpenWaitsForIt) {
    LogCapture log;
    auto p = params("/nonexistent/input.ts");
    p._timeout_ms = 1000;
    // The file is missing from the start, yet the Stop comes only when the 1000 ms have passed.
    // The bound of 0.9 s leaves room for timer inaccuracy.
    auto const run = read_to_stop(p);
    ASSERT_EQ(run.msgs.size(), 1u);
    EXPECT_GE(run.seconds, 0.9);
    EXPECT_TRUE(log.contains("AVDemuxer interrupted"));
}

TEST(AVDemuxer, ChannelNamesAndLogsKeepNoCredentials) {
    LogCapture log;
    utility::logger::adjust_category("avdemuxer", utility::logger::NOTICE);
    // The password appears both in the URL and in the headers option, so the single search for
    // "pw" at the end covers the channel name's source and the option log.
    DemuxerRunUnderTest run(params("http://user:pw@127.0.0.1:1/live"));
    run.h.filter->set_option("headers", "Authorization: Basic pw");
    run.h.filter->set_option("probesize", "32768");
    run.start();
    auto const msgs = run.until_stop();
    auto const stop = of_type<cmd::Stop>(msgs);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]->channel()->name(), "http://127.0.0.1:1/live");
    // The value of headers is masked, while a harmless option such as probesize is still logged in
    // full.
    EXPECT_TRUE(log.contains("Setting demuxer option: [headers] => ***"));
    EXPECT_TRUE(log.contains("Setting demuxer option: [probesize] => 32768"));
    EXPECT_EQ(log.text().find("pw"), std::string::npos);
}

TEST(AVDemuxer, ShiftStartsTheInputAtZero) {
    MediaDir dir;
    auto p = params(av_ts(dir, 1));
    p._shift_ts = true;
    auto const packets = of_type<cmd::MediaPacket>(read_to_stop(p).msgs);
    ASSERT_FALSE(packets.empty());
    // The packet emitted first is the one moved to 0, whichever stream it belongs to.
    EXPECT_EQ(packets.front()->dts(), 0);
}

TEST(AVDemuxer, RealtimePacesByTheVideo) {
    MediaDir dir;
    auto p = params(av_ts(dir, 2));
    p._realtime = true;
    // The 50 pictures span 49 intervals of 40 ms, or 1.96 s. The bound lies lower to allow for a
    // start without delay and for timing slack.
    EXPECT_GT(read_to_stop(p).seconds, 1.6);
}

TEST(AVDemuxer, HiddenStreamsAreNeitherDescribedNorFed) {
    MediaDir dir;
    auto p = params(av_ts(dir, 1));
    // A template without placeholders hides the streams here. The Stop still comes, since it
    // belongs to the channel and not to a stream.
    p._name_template = "not_used";
    auto const msgs = read_to_stop(p).msgs;
    EXPECT_EQ(count_of<cmd::StreamInfo>(msgs), 0u);
    EXPECT_EQ(count_of<cmd::MediaPacket>(msgs), 0u);
    EXPECT_EQ(count_of<cmd::EndOfStream>(msgs), 0u);
    EXPECT_EQ(count_of<cmd::Stop>(msgs), 1u);
}

// Two programs, each a video and an audio stream.
std::string two_programs(MediaDir const& dir) {
    std::string const out = dir.file("programs.ts");
    // Both inputs are mapped twice, which gives streams 0 to 3; the first program takes 0 and 1,
    // the second 2 and 3. The generated sources have no end of their own, so -t 1 limits the
    // output.
    EXPECT_TRUE(MediaDir::ffmpeg(
        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine -t 1 -map 0:v -map 1:a -map 0:v -map 1:a "
        "-c:v libx264 -c:a aac -program program_num=1:title=One:st=0:st=1 -program program_num=2:title=Two:st=2:st=3 "
        "-f mpegts " +
        out));
    return out;
}

TEST(AVDemuxer, ListedProgramsAreKeptAndMissingOnesReported) {
    MediaDir dir;
    LogCapture log;
    auto p = params(two_programs(dir));
    // Program 1 exists and 3 does not: one match is enough to go on, and the other number is only
    // logged.
    p._program_names = {1, 3};
    auto const msgs = read_to_stop(p).msgs;
    auto const streams = of_type<cmd::StreamInfo>(msgs);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->name(), "in.v.0");
    EXPECT_EQ(streams[1]->name(), "in.a.0");
    // The total equals the sum over the two kept streams, so no packet of the second program gets
    // through.
    EXPECT_EQ(count_of<cmd::MediaPacket>(msgs), packets_of(msgs, "in.v.0").size() + packets_of(msgs, "in.a.0").size());
    EXPECT_EQ(count_of<cmd::Stop>(msgs), 1u);
    EXPECT_TRUE(log.contains("can not find program number 3"));
}

TEST(AVDemuxer, EveryProgramAcceptedStillEndsWithOneStop) {
    MediaDir dir;
    auto const msgs = read_to_stop(params(two_programs(dir))).msgs;
    EXPECT_EQ(count_of<cmd::StreamInfo>(msgs), 4u);
    EXPECT_EQ(count_of<cmd::EndOfStream>(msgs), 4u);
    // Four streams end, two for each program, but the Stop is sent once for the whole input.
    EXPECT_EQ(count_of<cmd::Stop>(msgs), 1u);
}

TEST(AVDemuxer, AProgramSetMeansNothingToAnInputWithoutPrograms) {
    MediaDir dir;
    std::string const file = dir.file("av.mkv");
    ASSERT_TRUE(
        MediaDir::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine -t 1 -c:v libx264 "
                         "-c:a aac " +
                         file));
    auto p = params(file);
    // The number could match nothing here. Because the file has no programs the set is ignored,
    // and both streams are kept with their 25 pictures.
    p._program_names = {5};
    auto const msgs = read_to_stop(p).msgs;
    EXPECT_EQ(count_of<cmd::StreamInfo>(msgs), 2u);
    EXPECT_EQ(packets_of(msgs, "in.v.0").size(), 25u);
}

TEST(AVDemuxerDeathTest, NoListedProgramEndsTheProcess) {
    // In this style the child starts the test program anew and runs the test up to the statement,
    // which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = two_programs(dir);
    // The demuxer ends the process with code 1 from its own run. The sleep only keeps the child
    // alive until then; a statement that came to its end would fail the test.
    EXPECT_EXIT(
        {
            auto p = params(file);
            p._program_names = {3};
            DemuxerRunUnderTest run(p);
            run.start();
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        testing::ExitedWithCode(1), "");
}

TEST(AVDemuxerDeathTest, LoopReplaysWithGrowingTimestamps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = video_ts(dir);
    // One pass has 25 pictures, so index 25 begins the second pass and index 50 the third; waiting
    // for 60 makes sure both exist. Each pass starts one frame, 3600 ticks, after the last dts of
    // the pass before. With frames 3600 apart, last - first is 86400 and the passes lie 90000
    // apart. _Exit leaves at once because the replay is still running.
    EXPECT_EXIT(
        {
            auto p = params(file);
            p._loop = true;
            DemuxerRunUnderTest run(p);
            run.start();
            // The replay never ends: what it emitted is checked in this child process.
            bool ok = eventually([&] { return packets_of(run.h.emitted.messages(), "in.v.0").size() >= 60; });
            auto const video = packets_of(run.h.emitted.messages(), "in.v.0");
            cmd::ts_type const first = video[0]->dts();
            cmd::ts_type const last = video[24]->dts();
            ok = ok && dynamic_cast<tl::PacketWithOffset const*>(video[25].get()) &&
                 video[25]->dts() == first + (last - first) + 3600 &&
                 video[50]->dts() == first + 2 * (last - first + 3600);
            std::_Exit(ok && count_of<cmd::Stop>(run.h.emitted.messages()) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(AVDemuxer, LoopIsRefusedForAnInputWithoutEnd) {
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    std::string const fifo = dir.file("fifo.ts");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writing needs a thread of
    // its own beside the demuxer's run.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        std::ifstream in(file, std::ios::binary);
        out << in.rdbuf();
    });
    LogCapture log;
    auto p = params(fifo);
    p._loop = true;
    auto const msgs = read_to_stop(p).msgs;
    writer.join();
    EXPECT_TRUE(log.contains("loop refused"));
    // The file is still read once: the refusal cancels the replay, not the input.
    EXPECT_EQ(packets_of(msgs, "in.v.0").size(), 25u);
}

}  // namespace
