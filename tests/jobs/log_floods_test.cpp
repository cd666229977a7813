// Whole jobs whose input makes the same lines again and again: a damaged programme map, a
// source faster than its output. Each text stands in the log at most once a second, with
// a count, and a condition that lasts is told when it begins and when it ends.

#include <sys/stat.h>

#include <fcntl.h>

#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "damaged_feed.hpp"
#include "examples_helpers.hpp"
#include "inputs_job_helpers.hpp"
#include "utility/linelimiter.hpp"

using namespace job_test;
using damaged_feed::Damage;
using damaged_feed::DamagedFeed;

namespace {

// A log line's second and its kind of text: its time and process taken off, and the
// limiter's count, the rest as the limiter tells kinds apart (lines that differ only in
// their numbers are one kind; digits in a name such as source.a.1 are part of it).
struct LineAt {
    std::string second;
    std::string text;
};

std::optional<LineAt> line_at(std::string const& line) {
    static std::regex const prefix(R"(^\[(\d+)\] \[\d+\] (.*)$)");
    static std::regex const count(R"( \(\d+ times in the last second\)$)");
    std::smatch m;
    if (!std::regex_match(line, m, prefix))
        return std::nullopt;
    return LineAt{m[1], utility::logger::LineLimiter::kind_of(std::regex_replace(m[2].str(), count, ""))};
}

struct Busiest {
    size_t lines = 0;
    std::string text;
};

// The text that stood most often in one second of the log. The limiter writes a kind's
// first line at once and then at most one line a second with the count of those it held;
// that line carries the time of the latest it counts, so two lines of a kind may carry one
// second: a flood has many.
Busiest busiest_second(std::string const& log) {
    std::map<std::pair<std::string, std::string>, size_t> lines;
    Busiest most;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (auto const at = line_at(line)) {
            size_t const n = ++lines[{at->second, at->text}];
            if (n > most.lines)
                most = {n, at->second + " " + at->text};
        }
    return most;
}

constexpr size_t most_lines_a_second = 2;

// A job started while nonsense tables with valid CRCs come (streams of every kind on
// random PIDs), then a programme map that relabels the sound as AC-3 every other second:
// the first probe describes made-up streams, each under a name of its own, which the
// sound decoder meets one after the other, and video streams without a size; then the
// sound's codec changes back and forth. The job's log holds each kind of line at most
// once a second (two lines carrying one second at most), and so do the decoders' lines of
// a changed codec, whichever stream they name, however many streams the tables make up.
TEST(LogFloodsJob, ADamagedProgrammeMapIsToldAtMostOnceASecondForEachText) {
    TempDir dir;
    auto const source = dir / "source.ts";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 30 -c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac -ac 1 -f mpegts " +
                           source.string()));
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, examples_test::small_live_example(port, dir / "hls"));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    damaged_feed::Plan plan;
    plan.damage = {Damage::nonsense_psi, Damage::relabelled_pmt};
    plan.relabel_type = 0x81;
    plan.damaged_first = true;
    plan.clean = 8s;
    plan.damaged = 8s;
    plan.seed = 87;
    DamagedFeed feed(source, port, plan);
    ASSERT_TRUE(job.until([&] { return feed.damaged_stretches_ended() >= 2; }, time_bound(90s)))
        << last_lines(job.err(), 60);
    job.signal(SIGTERM);
    ASSERT_TRUE(job.wait(time_bound(30s)).has_value()) << last_lines(job.err(), 60);

    auto const err = job.err();
    // The damage did make the lines this is about.
    EXPECT_NE(err.find("changed from"), std::string::npos) << last_lines(err, 60);
    auto const busiest = busiest_second(err);
    EXPECT_LE(busiest.lines, most_lines_a_second) << busiest.text << "\n" << last_lines(err, 60);
    std::string codec_changes;
    for (auto const& line : lines_with(err, ": the decoder is opened anew"))
        codec_changes += line.substr(0, line.find(']', line.find(']') + 1) + 1) + " the codec changed\n";
    EXPECT_LE(busiest_second(codec_changes).lines, most_lines_a_second) << err;
}

// A looping Demuxer reads as fast as it can and its AVMuxer cannot keep up: the output's
// queue is full from its first second on. It is told once, not at every packet.
TEST(LogFloodsJob, AQueueThatStaysFullIsToldOnce) {
    TempDir dir;
    auto const source = dir / "source.ts";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 4 -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 1 -f mpegts " +
                           source.string()));
    Tessaline job(dir, "stream {\n main {\n  source { class Demuxer\n uri " + source.string() +
                           "\n loop true }\n  rec { class AVMuxer\n format mpegts\n uri /dev/null }\n }\n}\n");
    ASSERT_TRUE(job.logged("Notice: queue in module rec is full")) << job.err();
    // The condition lasts: thousands of packets meet the full queue meanwhile.
    EXPECT_FALSE(job.until([] { return false; }, 3s));
    ASSERT_TRUE(job.running()) << job.err();
    job.signal(SIGTERM);
    job.wait(time_bound(30s));

    auto const err = job.err();
    auto const busiest = busiest_second(err);
    EXPECT_LE(busiest.lines, most_lines_a_second) << busiest.text << "\n" << last_lines(err, 60);
    EXPECT_LE(count(err, "Notice: queue in module rec is full"), 2 * most_lines_a_second) << last_lines(err, 60);
}

// A looping Demuxer at the pace of its timestamps into an AVMuxer whose reader stops
// reading (a FIFO held open and unread): the output's queue fills, which is told; read
// again, it drains, which is told once the worker has caught up, with how long it was full.
TEST(LogFloodsJob, AQueueThatFillsAndDrainsIsToldWhenItBeginsAndWhenItEnds) {
    TempDir dir;
    auto const source = dir / "source.ts";
    // Many packets a second, so that a thousand wait in the queue within seconds.
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=160x120:rate=100 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 4 -c:v libx264 -preset ultrafast -g 100 -c:a aac -ac 1 -f mpegts " +
                           source.string()));
    auto const pipe = dir / "out.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    int const reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The output's stall time is its longest, so that it is not dropped while unread.
    Tessaline job(dir, "stream {\n main {\n  source { class Demuxer\n uri " + source.string() +
                           "\n loop true\n realtime true }\n  rec { class AVMuxer\n format mpegts\n "
                           "stall_timeout_ms 20000\n uri " +
                           pipe.string() + " }\n }\n}\n");
    bool const filled = job.logged("Notice: queue in module rec is full", time_bound(30s));
    Child drain({"sh", "-c", "exec cat > /dev/null < '" + pipe.string() + "'"}, dir.path(), "drain");
    ::close(reader);
    ASSERT_TRUE(filled) << job.err();
    EXPECT_FALSE(job.err().find("no longer full") != std::string::npos) << job.err();
    ASSERT_TRUE(job.logged("Notice: queue in module rec is no longer full (it was for ", time_bound(30s))) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(time_bound(30s)), 0) << last_lines(job.err(), 60);

    auto const err = job.err();
    EXPECT_LT(err.find("Notice: queue in module rec is full"),
              err.find("Notice: queue in module rec is no longer full"));
    EXPECT_EQ(count(err, "Notice: queue in module rec is full"), 1u) << err;
    EXPECT_EQ(count(err, "Notice: queue in module rec is no longer full"), 1u) << err;
}

}  // namespace
