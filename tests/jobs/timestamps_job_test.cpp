// Live jobs whose input's timestamps wrap or whose input is reopened: TSNormalizer and
// AVRenum between the input and the segmenter put the segments on the wall clock, one
// after the other, across the wrap and across the reopen.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <sstream>

#include <gtest/gtest.h>

#include "audio_media_helpers.hpp"
#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

constexpr int64_t wrap_ticks = int64_t{1} << 33;
constexpr int64_t clock_hz = 90000;
constexpr double input_s = 8.0;
constexpr double before_wrap_s = 3.0;
// The MPEG-TS muxer starts its timestamps this much after the offset it is given.
constexpr double mux_delay_s = 1.4;

// Eight seconds of 320x240 H.264 with a key frame every second and AAC, whose timestamps
// pass 2^33 ticks three seconds in.
fs::path wrapping_input(TempDir const& dir) {
    double const offset_s = static_cast<double>(wrap_ticks) / clock_hz - before_wrap_s - mux_delay_s;
    codec_jobs::make_media(dir, "in.ts",
                           "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 8 "
                           "-c:v libx264 -preset ultrafast -g 25 -c:a aac -output_ts_offset " +
                               std::to_string(offset_s) + " -f mpegts");
    return dir / "in.ts";
}

// The video decoding timestamps as the file holds them, without FFmpeg's own repair of
// a wrap.
std::vector<int64_t> raw_video_dts(TempDir const& dir, fs::path const& file) {
    std::istringstream in(
        codec_jobs::output_of(dir, {"ffprobe", "-v", "error", "-correct_ts_overflow", "0", "-select_streams", "v:0",
                                    "-show_entries", "packet=dts", "-of", "default=nw=1:nk=1", file.string()}));
    std::vector<int64_t> out;
    for (int64_t dts; in >> dts;)
        out.push_back(dts);
    return out;
}

// A segment as the fragments map lists it: its time (epoch milliseconds), its length
// and its file.
struct Written {
    int64_t time_ms;
    int64_t duration_ms;
    fs::path file;
};

std::vector<Written> fragments(fs::path const& map) {
    std::vector<Written> out;
    std::istringstream in(read_file(map));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Written w;
        std::string path;
        if (fields >> w.time_ms >> w.duration_ms >> path) {
            w.file = path;
            out.push_back(w);
        }
    }
    return out;
}

double covered_s(std::vector<Written> const& segments) {
    int64_t ms = 0;
    for (auto const& s : segments)
        ms += s.duration_ms;
    return static_cast<double>(ms) / 1000;
}

struct WrapCase {
    char const* name;
    std::string (*source)(fs::path const& input);
    char const* video;
    char const* audio;
    // Played once, the input ends the job; otherwise the test stops it.
    bool ends_the_job;
    // The seconds of input the segments hold.
    double written_s;
    // The wrap reaches TSNormalizer, which logs it as a jump.
    bool normalizer_sees_wrap;
};

// FileDemuxer plays the file once in real time and ends the job; FFmpeg repairs the
// single wrap itself, so the timestamps reach the job already continuous.
std::string file_demuxer(fs::path const& input) {
    return "class FileDemuxer\nuri " + input.string() + "\nstream_loop 1\nrealtime true";
}

// Demuxer reads its inputs in turn in real time, reopening after each. After them comes
// an input that does not exist, whose failed open waits for the timeout: the job stays
// idle after one pass. The end of a Demuxer's run does not pass AVRenum (a live input
// goes on), so the last GOP stays in the segmenter.
std::string demuxer_of(std::vector<fs::path> const& inputs, std::string const& extra = "") {
    std::string uris;
    for (auto const& input : inputs)
        uris += input.string() + " \"\"\n";
    return "class Demuxer\nuri {\n" + uris +
           "/nonexistent/none.ts \"\"\n}\ntimeout 3600\nrealtime true\nstreamname \"{{type}}{{#}}\"\n" + extra;
}

// With FFmpeg's repair off, the raw wrap reaches the job.
std::string raw_demuxer(fs::path const& input) {
    return demuxer_of({input}, "options { correct_ts_overflow 0 }");
}

void PrintTo(WrapCase const& c, std::ostream* os) {
    *os << c.name;
}

WrapCase const wrap_cases[] = {
    {"FileDemuxer", file_demuxer, "renum.input.v.0", "renum.input.a.1", true, 8.0, false},
    {"DemuxerWithRawTimestamps", raw_demuxer, "renum.v0", "renum.a0", false, 7.0, true},
};

std::string hls_job(std::string const& source, char const* video, char const* audio, fs::path const& root) {
    return R"(
stream {
    main {
        input {
)" + source +
           R"(
        }
        norm { class TSNormalizer }
        renum { class AVRenum }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 1
            quality {
                id q
                video )" +
           video + R"(
                audio )" +
           audio + R"(
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
        playlists { class M3U8Maker }
    }
}
)";
}

// One-second segments back to back, each where the one before ended, on the wall clock
// of the run, with the packets' timestamps rising from one segment to the next.
void expect_back_to_back_on_the_wall_clock(TempDir const& dir, std::vector<Written> const& segments, int64_t started_ms,
                                           int64_t written_ms) {
    std::vector<int64_t> video, audio;
    for (size_t i = 0; i < segments.size(); ++i) {
        auto const& s = segments[i];
        SCOPED_TRACE(s.file.string());
        EXPECT_EQ(s.file.stem().string(), std::to_string(s.time_ms));
        // No jump back, and none ahead.
        if (i > 0) {
            EXPECT_NEAR(s.time_ms, segments[i - 1].time_ms + segments[i - 1].duration_ms, 2);
        }
        // Within the slack of the pacing.
        EXPECT_GE(s.time_ms, started_ms - 2000);
        EXPECT_LE(s.time_ms + s.duration_ms, written_ms + 2000);

        auto const v = probe_pts(dir, s.file.string(), "v");
        auto const a = probe_pts(dir, s.file.string(), "a");
        EXPECT_FALSE(v.empty());
        EXPECT_FALSE(a.empty());
        video.insert(video.end(), v.begin(), v.end());
        audio.insert(audio.end(), a.begin(), a.end());
    }
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_GT(video[i], video[i - 1]) << "video packet " << i;
    for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_GT(audio[i], audio[i - 1]) << "audio packet " << i;
}

class TimestampWrapJob : public ::testing::TestWithParam<WrapCase> {};

TEST_P(TimestampWrapJob, SegmentsFollowTheWallClockAcrossTheWrap) {
    WrapCase const& c = GetParam();
    TempDir dir;
    auto const input = wrapping_input(dir);
    auto const raw = raw_video_dts(dir, input);
    ASSERT_EQ(raw.size(), 200u);
    EXPECT_GT(raw.front(), wrap_ticks - 4 * clock_hz);
    EXPECT_LT(raw.front(), wrap_ticks - 2 * clock_hz);
    EXPECT_LT(raw.back(), 6 * clock_hz);

    auto const root = dir / "hls";
    auto const map = root / "q/fragments.map";
    int64_t const started_ms = wall_clock();
    Tessaline job(dir, hls_job(c.source(input), c.video, c.audio, root), {"--log", "tsnormalizer=INFO"});
    ASSERT_TRUE(wait_for([&] { return !job.running() || covered_s(fragments(map)) >= c.written_s - 0.05; }, 45s))
        << job.err();
    int64_t const written_ms = wall_clock();
    if (c.ends_the_job) {
        EXPECT_EQ(job.wait(), 0) << job.err();
    } else {
        job.signal(SIGINT);
        EXPECT_EQ(job.wait(), 0) << job.err();
    }

    std::string const log = job.err();
    EXPECT_EQ(log.find("Detected timestamp jump in stream") != std::string::npos, c.normalizer_sees_wrap) << log;

    // Segments past the wrap, three seconds in, holding the whole input read.
    auto const segments = fragments(map);
    ASSERT_GT(segments.size(), 3u);
    EXPECT_NEAR(covered_s(segments), c.written_s, 0.1);
    EXPECT_LE(covered_s(segments), input_s + 0.05);
    expect_back_to_back_on_the_wall_clock(dir, segments, started_ms, written_ms);
}

INSTANTIATE_TEST_SUITE_P(Inputs, TimestampWrapJob, ::testing::ValuesIn(wrap_cases),
                         [](::testing::TestParamInfo<WrapCase> const& info) { return std::string(info.param.name); });

constexpr double run_s = 4.0;

// A run of a live source: four seconds of 320x240 H.264 with a key frame every second and
// AAC, whose timestamps start offset_s in.
fs::path live_run(TempDir const& dir, std::string const& name, double offset_s) {
    codec_jobs::make_media(dir, name,
                           "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t " +
                               std::to_string(run_s) +
                               " -c:v libx264 -preset ultrafast -g 25 -c:a aac "
                               "-output_ts_offset " +
                               std::to_string(offset_s) + " -f mpegts");
    return dir / name;
}

// The source's timestamps go on across the reopen between its two runs, while the second
// run comes on a channel of its own that starts later: the segments of the second run
// follow those of the first, without a jump by the length of the first run.
TEST(TimestampReopenJob, SegmentsGoOnWhereTheFirstRunLeftOff) {
    TempDir dir;
    auto const first = live_run(dir, "first.ts", 10);
    auto const second = live_run(dir, "second.ts", 10 + run_s);

    auto const root = dir / "hls";
    auto const map = root / "q/fragments.map";
    // The last GOP of the second run stays in the segmenter.
    double const written_s = 2 * run_s - 1;
    int64_t const started_ms = wall_clock();
    Tessaline job(dir, hls_job(demuxer_of({first, second}), "renum.v0", "renum.a0", root), {});
    ASSERT_TRUE(wait_for([&] { return !job.running() || covered_s(fragments(map)) >= written_s - 0.05; }, 45s))
        << job.err();
    int64_t const written_ms = wall_clock();
    job.signal(SIGINT);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_NE(job.err().find("reopen on " + second.string()), std::string::npos) << job.err();

    auto const segments = fragments(map);
    ASSERT_GT(segments.size(), 4u);
    EXPECT_NEAR(covered_s(segments), written_s, 0.1);
    expect_back_to_back_on_the_wall_clock(dir, segments, started_ms, written_ms);
}

}  // namespace
