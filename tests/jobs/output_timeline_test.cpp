// The timeline a live channel's playlists give: the shipped live example (its ladder made
// small) fed over UDP by the ffmpeg program, whose source stops and comes back with its
// clock where it stopped or run on, or whose clock jumps. The segments' names (their start
// on the wall clock, in milliseconds) stay within a segment length of the wall clock when
// each is listed (but for the last segment before a pause, cut when the source comes
// back and named by its media: late, never ahead); a name that does not start where the segment before ended is marked
// with EXT-X-DISCONTINUITY; EXT-X-MEDIA-SEQUENCE grows by one a segment, and
// EXT-X-DISCONTINUITY-SEQUENCE counts the discontinuities that left the window.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples_helpers.hpp"
#include "live_source.hpp"
#include "media_playlist.hpp"

using namespace job_test;
using job_test::live_source::Part;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr int64_t segment_ms = 4000;  // the example's segment_length
constexpr int before_s = 12;          // the source's first part
constexpr int after_s = 20;           // its second part

// The ffmpeg program sending the first part in real time, pausing, then sending the
// second, each by a sender process of its own, as an upstream encoder started again, with
// the timestamps each part holds. Before each part it prints the wall-clock time in
// nanoseconds.
class PausingSender : public Child {
public:
    PausingSender(TempDir const& dir, fs::path const& first, fs::path const& second, std::chrono::seconds pause,
                  int port)
        : Child({"sh", "-c",
                 send(first, port) + "; sleep " + std::to_string(pause.count()) + "; " + send(second, port, "exec ")},
                dir.path(), "sender") {}

    // When each part began to be sent, of those that have.
    std::vector<SystemTime> starts() const { return live_source::times_printed(out()); }

private:
    static std::string send(fs::path const& file, int port, std::string const& exec = "") {
        return "date +%s%N; " + exec + "ffmpeg -hide_banner -loglevel error -nostdin -re -i '" + file.string() +
               "' -map 0 -c copy -copyts -f mpegts 'udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316'";
    }
};

// A segment of the sd quality as the test first saw it listed.
struct Listed {
    std::string uri;
    SystemTime listed;
    int64_t name_ms = 0;
    bool discontinuity = false;
};

// The sd playlist read again and again: each segment when first listed, and checks that
// between two reads the first number grows by no more than the segments added, and that
// a segment keeps the count of discontinuities before it (those that left the window and
// those still listed before it).
class TimelineWatch {
public:
    explicit TimelineWatch(fs::path playlist) : _playlist(std::move(playlist)) {}

    void poll() {
        std::string const text = read_file(_playlist);
        auto const p = media_playlist(text);
        if (p.uris.empty())
            return;
        auto const now = std::chrono::system_clock::now();
        if (_last) {
            EXPECT_GE(p.first, _last->first) << text;
            EXPECT_LE(p.first - _last->first, std::max<int64_t>(p.last() - _last->last(), 0))
                << "the window skipped segments\n"
                << text;
        }
        int64_t discontinuities = 0;
        if (auto at = text.find("#EXT-X-DISCONTINUITY-SEQUENCE:"); at != std::string::npos)
            discontinuities = std::stoll(text.substr(at + 30));
        for (size_t i = 0; i < p.uris.size(); ++i) {
            discontinuities += p.after_discontinuity.contains(i) ? 1 : 0;
            auto const [counted, is_new] = _discontinuities_up_to.try_emplace(p.uris[i], discontinuities);
            EXPECT_EQ(counted->second, discontinuities) << p.uris[i] << "\n" << text;
            if (!is_new)
                continue;
            _listed.push_back(
                {p.uris[i], now, std::stoll(fs::path(p.uris[i]).stem().string()), p.after_discontinuity.contains(i)});
        }
        _last = p;
    }

    std::vector<Listed> const& listed() const { return _listed; }

private:
    fs::path const _playlist;
    std::optional<MediaPlaylist> _last;
    std::map<std::string, int64_t> _discontinuities_up_to;
    std::vector<Listed> _listed;
};

// Each segment's exact length in milliseconds, by name, as the saver's map lists them.
std::map<int64_t, int64_t> lengths_ms(fs::path const& map) {
    std::map<int64_t, int64_t> out;
    std::istringstream in(read_file(map));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        int64_t time = 0, length = 0;
        if (fields >> time >> length)
            out[time] = length;
    }
    return out;
}

struct TimelineCase {
    char const* name;
    std::chrono::seconds pause;
    // Where the second part's clock starts against the first's: 0 starts it again, as a
    // restarted encoder does.
    double clock_s;
};

void PrintTo(TimelineCase const& c, std::ostream* os) {
    *os << c.name;
}

TimelineCase const timeline_cases[] = {
    {"pause_3s_clock_back", std::chrono::seconds(3), 0},
    {"pause_30s_clock_back", std::chrono::seconds(30), 0},
    {"pause_30s_clock_ran_on", std::chrono::seconds(30), before_s + 30},
    {"clock_jumps_60s_ahead", std::chrono::seconds(0), before_s + 60},
};

class OutputTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(OutputTimeline, NamesStayOnTheWallClockAndJumpsAreMarked) {
    auto const& c = GetParam();
    TempDir dir;
    live_source::make_part(dir, "first.ts", Part{"libx264", 0, before_s * live_source::rate});
    live_source::make_part(dir, "second.ts",
                           Part{"libx264", before_s * live_source::rate, after_s * live_source::rate, c.clock_s});
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, examples_test::small_live_example(port, root));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    PausingSender sender(dir, dir / "first.ts", dir / "second.ts", c.pause, port);
    TimelineWatch watch(root / "sd/manifest.m3u8");
    // Four segments listed more than a segment length after the return: most of what the
    // second part holds.
    auto const after_return = [&] {
        auto const starts = sender.starts();
        if (starts.size() < 2)
            return size_t{0};
        size_t n = 0;
        for (auto const& l : watch.listed())
            n += l.listed > starts[1] + std::chrono::milliseconds(segment_ms) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(job.until(
        [&] {
            watch.poll();
            return after_return() >= 4;
        },
        time_bound(std::chrono::seconds(before_s + after_s + 40) + c.pause)))
        << last_lines(job.err(), 60);
    job.signal(SIGTERM);
    EXPECT_TRUE(job.wait(time_bound(std::chrono::seconds(30))).has_value());

    auto const lengths = lengths_ms(root / "sd/fragments.map");
    auto const& listed = watch.listed();
    std::ostringstream told;
    for (auto const& l : listed) {
        auto const listed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.listed.time_since_epoch());
        told << l.uri << (l.discontinuity ? " after a discontinuity" : "") << ", listed "
             << listed_ms.count() - l.name_ms << " ms after its name\n";
    }
    SCOPED_TRACE(told.str());
    ASSERT_GE(listed.size() - after_return(), 2u);
    auto const return_at = sender.starts().at(1);
    auto const to_ms = [](SystemTime t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    auto const settled = return_at + 2 * std::chrono::milliseconds(segment_ms);
    std::optional<int64_t> last_end;
    int64_t last_name = 0;
    for (auto const& l : listed) {
        SCOPED_TRACE(l.uri);
        auto const length = lengths.find(l.name_ms);
        ASSERT_NE(length, lengths.end());
        // Its end within a segment length of the wall clock when listed; the last
        // segment before a pause, cut when the source comes back, is listed late, named by
        // its media, but never ahead.
        int64_t const listed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(l.listed.time_since_epoch()).count();
        int64_t const end_ms = l.name_ms + length->second;
        EXPECT_LE(end_ms - listed_ms, segment_ms);
        bool const held_by_the_pause = l.listed > return_at && end_ms <= to_ms(return_at);
        if (!held_by_the_pause) {
            EXPECT_LE(listed_ms - end_ms, segment_ms);
        }
        // And back within half of one from the second segment after the return on: no
        // lag of the pause is kept.
        if (l.listed > settled) {
            EXPECT_LE(std::abs(listed_ms - (l.name_ms + length->second)), segment_ms / 2);
        }
        if (last_end) {
            EXPECT_GT(l.name_ms, last_name);
            // Where the segment before ended, give or take the hundredth of a segment
            // by which names follow a drifting clock, unless marked.
            if (!l.discontinuity) {
                EXPECT_LE(std::abs(l.name_ms - *last_end), segment_ms / 100 + 1);
            }
        }
        last_name = l.name_ms;
        last_end = l.name_ms + length->second;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, OutputTimeline, ::testing::ValuesIn(timeline_cases),
                         [](::testing::TestParamInfo<TimelineCase> const& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
