#include <signal.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// Runs a watched job until the source's Stop has passed the Logger, then ends it.
std::vector<std::string> run_to_stop(TempDir const& dir, std::string const& source, std::string const& tail = "") {
    Tessaline job(dir, watched(source, tail), watch_options);
    EXPECT_TRUE(job.logged(" seen:stop(")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    return seen(job.err());
}

// The dts and duration of every packet of one stream, in order.
std::vector<std::pair<int64_t, int64_t>> timeline_of(std::vector<std::string> const& msgs, std::string const& stream) {
    static std::regex const packet(R"(^packet\(dts=(-?\d+)\[.* duration=(\d+)\[)");
    std::vector<std::pair<int64_t, int64_t>> out;
    std::smatch m;
    for (auto const& msg : msgs)
        if (msg.find("name=\"" + stream + "\"") != std::string::npos && std::regex_search(msg, m, packet))
            out.emplace_back(std::stoll(m[1]), std::stoll(m[2]));
    return out;
}

TEST(InputsJob, SimpleDemuxerPassesEveryPacketOfItsStreams) {
    TempDir dir;
    std::string const file = av_file(dir, 2);
    auto const out = (dir / "out.ts").string();
    auto const msgs = run_to_stop(dir, "class SimpleDemuxer\nuri " + file,
                                  "AVMuxer { streams { in.v.0 0x100 in.a.0 0x101 } format mpegts uri " + out + " }");
    EXPECT_EQ(probe_packets(dir, out, "v"), probe_packets(dir, file, "v"));
    EXPECT_EQ(probe_packets(dir, out, "a"), probe_packets(dir, file, "a"));
    EXPECT_EQ(stream_names(msgs), (std::vector<std::string>{"in.v.0", "in.a.0"}));
    EXPECT_EQ(count_starting(msgs, "channel("), 1u);
    EXPECT_EQ(static_cast<int>(dts_of(msgs, "in.v.0").size()), probe_packets(dir, file, "v"));
    EXPECT_EQ(static_cast<int>(dts_of(msgs, "in.a.0").size()), probe_packets(dir, file, "a"));
    EXPECT_EQ(count_starting(msgs, "endofstream("), 2u);
    EXPECT_EQ(count_starting(msgs, "stop("), 1u);
}

TEST(InputsJob, ProgramsChooseTheStreams) {
    TempDir dir;
    std::string const file = two_programs_file(dir);
    auto const msgs = run_to_stop(dir, "class SimpleDemuxer\nuri " + file + "\nprograms { 2 \"\" }");
    EXPECT_EQ(stream_names(msgs), (std::vector<std::string>{"in.v.1", "in.a.1"}));
    EXPECT_EQ(count_starting(msgs, "packet("), dts_of(msgs, "in.v.1").size() + dts_of(msgs, "in.a.1").size());
}

TEST(InputsJob, NoListedProgramEndsTheJob) {
    TempDir dir;
    Tessaline job(dir, watched("class SimpleDemuxer\nuri " + two_programs_file(dir) + "\nprograms { 3 \"\" }"));
    EXPECT_EQ(job.wait(), 1);
    EXPECT_NE(job.err().find("Can not find listed programs in stream"), std::string::npos);
}

TEST(InputsJob, AProgramKeyThatIsNotANumberIsAConfigurationError) {
    TempDir dir;
    Tessaline job(dir, watched("class SimpleDemuxer\nuri /a.ts\nprograms { 1x \"\" }"));
    EXPECT_EQ(job.wait(), 1);
}

TEST(InputsJob, StreamNamesFollowTheTemplate) {
    TempDir dir;
    std::string const file = av_file(dir, 1);
    auto const msgs = run_to_stop(
        dir, "class SimpleDemuxer\nuri " + file +
                 "\nchannel_name tv\nstreamname \"{{channel}}-{{name}}-{{type}}{{#}}-{{stream_id}}-{{program_id}}\"");
    EXPECT_EQ(stream_names(msgs), (std::vector<std::string>{"tv-in-v0-256-1", "tv-in-a0-257-1"}));
}

TEST(InputsJob, DemuxerReopensItsUrlsInTurnBehindOneChannel) {
    TempDir dir;
    std::string const good = av_file(dir, 1);
    Tessaline job(dir, watched("class Demuxer\nuri { /nonexistent/a.ts \"\"\n" + good + " \"\" }"), watch_options);
    EXPECT_TRUE(job.logged("number of restarts=3")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    std::string const log = job.err();
    auto const first = log.find("reopen on /nonexistent/a.ts");
    auto const second = log.find("reopen on " + good);
    auto const third = log.find("reopen on /nonexistent/a.ts", second);
    EXPECT_LT(first, second);
    EXPECT_NE(third, std::string::npos);
    auto const msgs = seen(log);
    EXPECT_EQ(count_starting(msgs, "channel("), 1u);
    EXPECT_GE(count_starting(msgs, "stop("), 3u);
    EXPECT_EQ(count_starting(msgs, "endofstream("), 0u);
    EXPECT_GE(dts_of(msgs, "in.v.0").size(), 25u);
}

// Each reading of the source hands its work to the demuxers' pool when the one before has
// ended: the worker that read it before takes it, and a channel whose source is read
// again and again day and night keeps its threads (one more at most, for a reading that
// came while the worker was still finishing the last).
TEST(InputsJob, ASourceReadAgainAndAgainKeepsItsThreads) {
    TempDir dir;
    std::string const good = av_file(dir, 1);
    Tessaline job(dir, watched("class Demuxer\nuri { /nonexistent/a.ts \"\"\n" + good + " \"\" }"),
                  {"--log", "threadpool=INFO"});
    EXPECT_TRUE(job.logged("number of restarts=8")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    auto const created = lines_with(job.err(), " thread created");
    EXPECT_LE(
        std::count_if(created.begin(), created.end(),
                      [](std::string const& line) { return line.find("thread:avdemuxer#") != std::string::npos; }),
        2)
        << job.err();
}

TEST(InputsJob, RealtimePacesTenSecondsOfMediaToTenSecondsOfWallClock) {
    TempDir dir;
    std::string const file = av_file(dir, 10);
    Tessaline job(dir, watched("class Demuxer\nuri " + file + "\nrealtime true"));
    ASSERT_TRUE(job.logged("number of restarts=0")) << job.err();
    auto const begun = Clock::now();
    ASSERT_TRUE(job.logged("number of restarts=1")) << job.err();
    double const seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    EXPECT_GT(seconds, 9.0);
    EXPECT_LT(seconds, 12.0);
}

// A looped file plays on as one timeline: every stream's next pass starts after that
// stream's own end, so no stream steps back where the sound of a transport stream ends
// after its last picture read, and no pass leaves a hole. A source that replays is
// delivering: ten seconds of replay bring no "nothing delivered".
TEST(InputsJob, ALoopedDemuxerPlaysEachStreamOnAfterItsOwnEndAndIsDelivering) {
    TempDir dir;
    std::string const file = av_file(dir, 2);
    Tessaline job(dir, watched("class Demuxer\nuri " + file + "\nloop true\nrealtime true"),
                  {"--log", "pblog=DEBUG", "--log", "avdemuxer=NOTICE"});
    auto const wraps = [&] { return count(job.err(), " wrap\n"); };
    ASSERT_TRUE(job.until([&] { return wraps() >= 6; }, time_bound(60s))) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    std::string const log = job.err();
    EXPECT_EQ(log.find("nothing delivered"), std::string::npos) << log;
    auto const msgs = seen(log);
    for (char const* stream : {"in.v.0", "in.a.0"}) {
        SCOPED_TRACE(stream);
        auto const packets = timeline_of(msgs, stream);
        ASSERT_GT(packets.size(), 100u);
        for (size_t i = 1; i < packets.size(); ++i) {
            auto const [dts, duration] = packets[i - 1];
            int64_t const step = packets[i].first - dts;
            // A tick of rounding in the sound's durations.
            EXPECT_GE(step, duration - 1)
                << "packet " << i << " steps back: " << dts << " + " << duration << " > " << packets[i].first;
            EXPECT_LE(step, duration + 90000 / 10) << "packet " << i << " leaves a hole after " << dts;
        }
        // Five passes of 2 s were looked at.
        EXPECT_GE(packets.back().first - packets.front().first, 5 * 2 * 90000);
    }
}

}  // namespace
