// The shipped live example at its real size (1280x720 25p H.264/AAC, its ladder as it
// stands) fed over UDP by a source that is late through its own doing: one that sends
// slower than its timestamps, and one of whose streams stops for a while. The channel
// stays on the air at the pace the source gives, says what the source does once, and
// takes the stream back when it comes.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "damaged_feed.hpp"
#include "examples_helpers.hpp"
#include "inputs_job_helpers.hpp"
#include "media_playlist.hpp"

using namespace job_test;
using damaged_feed::Damage;
using damaged_feed::DamagedFeed;

namespace {

// The example's segment length, in seconds.
constexpr double segment_length = 4;

// The shipped live example with its keys as they stand, on the test's port and folder.
std::string live_example(int port, fs::path const& root) {
    return examples_test::changed_example(
        "live-udp-hls.info", {{R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
                              {R"(docroot hls\b)", "docroot " + root.string()}});
}

// A contribution feed as a real encoder makes it: 1280x720 25p H.264 at 2.5 Mb/s, a key
// frame every 2 s, and AAC, in ffmpeg's own transport stream.
fs::path contribution_feed(TempDir const& dir, int seconds) {
    auto const file = dir / "source.ts";
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t " +
                           std::to_string(seconds) +
                           " -c:v libx264 -preset veryfast -b:v 2500k -maxrate 2500k -bufsize 5000k -g 50 "
                           "-pix_fmt yuv420p -c:a aac -b:a 128k -f mpegts " +
                           file.string()));
    return file;
}

// A segment of quality hd as its playlist first listed it: when, and what it carries.
struct Listed {
    std::string uri;
    double at_s;
    bool audio;
    bool video;
};

// The segments of quality hd, each probed once when its playlist first lists it, with
// the time since the watch began.
class ListedSegments {
public:
    ListedSegments(TempDir const& dir, fs::path quality) : _dir(dir), _quality(std::move(quality)) {}

    void poll() {
        auto const p = media_playlist(read_file(_quality / "manifest.m3u8"));
        for (auto const& uri : p.uris) {
            if (std::any_of(_listed.begin(), _listed.end(), [&](Listed const& l) { return l.uri == uri; }))
                continue;
            // The packets, not the streams: a segment's programme map lists every stream of
            // its quality, also one it holds no packet of.
            auto const probe =
                examples_test::run_tool(_dir, {"ffprobe", "-v", "error", "-show_entries", "packet=codec_type", "-of",
                                               "csv=p=0", (_quality / uri).string()});
            _listed.push_back({uri, seconds_since_start(), probe.out.find("audio") != std::string::npos,
                               probe.out.find("video") != std::string::npos});
        }
    }

    double seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - _start).count(); }
    std::vector<Listed> const& listed() const { return _listed; }

    // The longest time without a new segment, from the first one listed to now.
    double longest_gap() const {
        double longest = 0;
        for (size_t i = 1; i < _listed.size(); ++i)
            longest = std::max(longest, _listed[i].at_s - _listed[i - 1].at_s);
        if (!_listed.empty())
            longest = std::max(longest, seconds_since_start() - _listed.back().at_s);
        return longest;
    }

    std::string text() const {
        std::ostringstream out;
        for (auto const& l : _listed)
            out << l.uri << " at " << l.at_s << " s" << (l.video ? " video" : "") << (l.audio ? " audio" : "") << "\n";
        return out.str();
    }

private:
    TempDir const& _dir;
    fs::path const _quality;
    Clock::time_point const _start = Clock::now();
    std::vector<Listed> _listed;
};

// The seconds a log line was written at ("[1716550000.123] ...").
double stamp_of(std::string const& line) {
    return std::stod(line.substr(1, line.find(']') - 1));
}

// The number a line holds right after the piece.
double number_after(std::string const& line, std::string const& piece) {
    return std::stod(line.substr(line.find(piece) + piece.size()));
}

// A sender that delivers the file at 95 % of the pace of its timestamps, in a loop, as a
// link short of bandwidth or a playout server falling behind does: the channel goes on at
// that pace, later and later, without a GOP dropped for it (the job is idle), and says
// how late the source is once a minute at most.
TEST(SourcePaceJob, ASourceSlowerThanItsTimestampsIsFollowedAtItsPace) {
    TempDir dir;
    auto const source = contribution_feed(dir, 30);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, live_example(port, root));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    Child sender(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-readrate", "0.95", "-stream_loop", "-1", "-i",
         source.string(), "-c", "copy", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
        dir.path(), "sender");

    // Long enough for the source to fall more than 4 s behind (4 % a second beyond the
    // drift a sender's clock is allowed) and well past the time that took.
    constexpr auto sent = std::chrono::seconds(160);
    ListedSegments segments(dir, root / "hd");
    job.until(
        [&] {
            segments.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return sender.lifetime() >= sent || !sender.running();
        },
        time_bound(sent + deadline));
    ASSERT_TRUE(sender.running()) << sender.err();
    ASSERT_TRUE(job.running()) << last_lines(job.err(), 40);
    job.signal(SIGTERM);
    job.wait();
    auto const log = job.err();

    ASSERT_GE(segments.listed().size(), 30u) << segments.text() << last_lines(log, 40);
    EXPECT_LE(segments.longest_gap(), 3 * segment_length) << segments.text() << last_lines(log, 40);
    EXPECT_TRUE(lines_with(log, "dropped in front of the decoders").empty()) << last_lines(log, 40);
    auto const late = lines_with(log, "source: the source sends slower than real time: its media comes ");
    ASSERT_FALSE(late.empty()) << last_lines(log, 40);
    for (size_t i = 1; i < late.size(); ++i)
        EXPECT_GE(stamp_of(late[i]) - stamp_of(late[i - 1]), 59.5) << late[i];
    EXPECT_GE(number_after(late.front(), "its media comes "), 4.0) << late.front();
    std::cout << segments.listed().size() << " segments listed, at most " << segments.longest_gap()
              << " s apart; the source told late " << late.size() << " times, last: " << late.back() << "\n";
}

struct LostStreamCase {
    char const* name;
    Damage absence;
    // The streams of the ladder that go, and those that stay.
    std::vector<std::string> lost;
    bool audio_stays;
};

void PrintTo(LostStreamCase const& c, std::ostream* os) {
    *os << c.name;
}

class SourcePaceLostStreamJob : public ::testing::TestWithParam<LostStreamCase> {};

// One of the source's PIDs carries nothing for 20 s while the other goes on, its PMT
// still listing it: segments go on being listed on time without the missing stream, each
// stream gone is told once when it went and once when it is back, with how long, and it
// is back in the segments at its next packet.
TEST_P(SourcePaceLostStreamJob, SegmentsGoOnWithoutTheMissingStreamWhichRejoinsWhenItComes) {
    auto const& param = GetParam();
    TempDir dir;
    // Played once: the stream that stops is the only change (a loop while it is gone is
    // a step of the other streams' clocks alone).
    auto const source = contribution_feed(dir, 60);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, live_example(port, root));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    damaged_feed::Plan plan;
    plan.damage = {param.absence};
    plan.clean = std::chrono::seconds(15);
    plan.damaged = std::chrono::seconds(20);
    plan.loop = false;
    DamagedFeed feed(source, port, plan);
    ListedSegments segments(dir, root / "hd");
    std::optional<double> lost_at;
    std::optional<double> back_at;
    job.until(
        [&] {
            segments.poll();
            if (!lost_at && feed.damaged_stretches() >= 1)
                lost_at = segments.seconds_since_start();
            if (!back_at && feed.damaged_stretches_ended() >= 1)
                back_at = segments.seconds_since_start();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return back_at && segments.seconds_since_start() > *back_at + 4 * segment_length;
        },
        time_bound(std::chrono::seconds(90) + deadline));
    ASSERT_TRUE(back_at) << segments.text() << last_lines(job.err(), 40);
    ASSERT_TRUE(job.running()) << last_lines(job.err(), 40);
    job.signal(SIGTERM);
    job.wait();
    auto const log = job.err();
    std::string const context = segments.text() + last_lines(log, 60);

    // On time throughout: never more than two segment lengths without a new segment.
    ASSERT_FALSE(segments.listed().empty()) << context;
    EXPECT_LE(segments.longest_gap(), 2 * segment_length + 2) << context;
    // Through the loss, once it is told, segments carry the stream that stays and not the
    // one gone; within two segment lengths of its return a segment carries both.
    size_t during = 0;
    for (auto const& l : segments.listed()) {
        if (l.at_s > *lost_at + 2 * segment_length && l.at_s < *back_at) {
            ++during;
            EXPECT_EQ(l.audio, param.audio_stays) << l.uri << "\n" << context;
            EXPECT_EQ(l.video, !param.audio_stays) << l.uri << "\n" << context;
        }
    }
    EXPECT_GE(during, 2u) << context;
    EXPECT_TRUE(std::any_of(segments.listed().begin(), segments.listed().end(), [&](Listed const& l) {
        return l.at_s > *back_at && l.at_s <= *back_at + 3 * segment_length && l.audio && l.video;
    })) << context;
    // Each stream gone is told once as it goes, with how long it has delivered nothing,
    // and once as it is back, with how long it was missing; the writer adds no line a
    // slice.
    for (auto const& stream : param.lost) {
        SCOPED_TRACE(stream);
        auto const gone = lines_with(log, "stream " + stream + " has delivered nothing for ");
        ASSERT_EQ(gone.size(), 1u) << context;
        EXPECT_GE(number_after(gone.front(), "has delivered nothing for "), 2.0) << gone.front();
        auto const back = lines_with(log, "stream " + stream + " is back after ");
        ASSERT_EQ(back.size(), 1u) << context;
        double const missing = number_after(back.front(), "is back after ");
        EXPECT_GT(missing, 15.0) << back.front();
        EXPECT_LT(missing, 25.0) << back.front();
        EXPECT_TRUE(lines_with(log, "elementary stream not found: " + stream).empty()) << context;
    }
    std::cout << segments.listed().size() << " segments listed, at most " << segments.longest_gap() << " s apart, "
              << during << " without the stream gone\n";
}

LostStreamCase const lost_stream_cases[] = {
    {"AudioPidAbsent", Damage::absent_audio, {"enc_audio"}, false},
    {"VideoPidAbsent", Damage::absent_video, {"enc_hd", "enc_sd"}, true},
};

INSTANTIATE_TEST_SUITE_P(Streams, SourcePaceLostStreamJob, ::testing::ValuesIn(lost_stream_cases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
