// The shipped live ladder (examples/live-udp-hls.info, only its port and docroot changed)
// fed the contribution formats a broadcast link brings, at full size and in real time over
// UDP: 576i pictures, 5.1 sound at full level, and a frame rate that changes on the same
// PIDs. What a viewer sees and hears is checked segment by segment: combing with ffmpeg's
// idet, levels with its astats, and the cadence from the times of the pictures.
#include <signal.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "audio_media_helpers.hpp"
#include "examples_helpers.hpp"

using namespace job_test;
using codec_jobs::make_media;

namespace {

// Every segment of both qualities, in the order listed, each kept as a file of its own
// (the job deletes those that leave its window), and the job's log.
struct Ladder {
    std::map<std::string, std::vector<fs::path>> segments;
    std::string log;
};

// Keeps what the playlists of root list newly into dir.
void keep_listed(TempDir const& dir, fs::path const& root, Ladder& out) {
    for (std::string const quality : {"hd", "sd"}) {
        auto& kept = out.segments[quality];
        auto const listed = media_playlist(read_file(root / quality / "manifest.m3u8")).uris;
        for (size_t i = kept.size(); i < listed.size(); ++i) {
            fs::path const copy = dir / (quality + "-" + std::to_string(i) + ".ts");
            std::error_code ec;
            fs::copy_file(root / quality / listed[i], copy, fs::copy_options::overwrite_existing, ec);
            EXPECT_FALSE(ec) << listed[i] << " was gone before the test kept it";
            kept.push_back(copy);
        }
    }
}

// The shipped example fed the file at its own pace, every stream, until the segment of
// the feed's end is listed (nothing new for two segment lengths once the feed has ended).
Ladder run_ladder(TempDir const& dir, fs::path const& feed) {
    int const port = tessaline_test::free_udp_port();
    fs::path const root = dir / "hls";
    std::string const config = examples_test::changed_example(
        "live-udp-hls.info", {{R"(udp://127\.0\.0\.1:5000)", "udp://127.0.0.1:" + std::to_string(port)},
                              {R"(docroot hls\b)", "docroot " + root.string()}});
    Ladder out;
    Tessaline job(dir, config);
    EXPECT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    Child sender = examples_test::udp_feed(dir, feed, port, true);
    size_t listed = 0;
    auto quiet_since = Clock::now();
    job.until(
        [&] {
            keep_listed(dir, root, out);
            size_t const now = out.segments["hd"].size() + out.segments["sd"].size();
            if (sender.running() || now != listed)
                quiet_since = Clock::now();
            listed = now;
            return Clock::now() > quiet_since + time_bound(8s);
        },
        time_bound(120s));
    EXPECT_EQ(sender.wait(), 0) << sender.err();
    EXPECT_TRUE(job.running()) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    out.log = job.err();
    return out;
}

// What ffmpeg's idet finds over all the pictures of a file (multi-frame detection).
struct Fields {
    int tff = 0;
    int bff = 0;
    int progressive = 0;
};

Fields fields_of(TempDir const& dir, fs::path const& file) {
    auto const r = examples_test::run_tool(dir, {"ffmpeg", "-hide_banner", "-nostdin", "-i", file.string(), "-map",
                                                 "0:v:0", "-vf", "idet", "-f", "null", "-"});
    std::smatch m;
    Fields f;
    if (std::regex_search(r.err, m,
                          std::regex(R"(Multi frame detection: TFF:\s*(\d+) BFF:\s*(\d+) Progressive:\s*(\d+))")))
        f = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    return f;
}

// Per channel of a file's first sound: its peak and RMS level in dBFS.
struct Level {
    double peak_db;
    double rms_db;
};

std::vector<Level> levels_of(TempDir const& dir, fs::path const& file) {
    auto const r = examples_test::run_tool(
        dir, {"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-i", file.string(), "-map", "0:a:0", "-af",
              "astats=measure_perchannel=Peak_level+RMS_level:measure_overall=none", "-f", "null", "-"});
    std::vector<Level> out;
    for (auto const& line : examples_test::text_lines(r.err)) {
        if (auto at = line.find("Peak level dB: "); at != std::string::npos)
            out.push_back({std::stod(line.substr(at + 15)), 0});
        else if (auto rms = line.find("RMS level dB: "); rms != std::string::npos && !out.empty())
            out.back().rms_db = std::stod(line.substr(rms + 14));
    }
    return out;
}

// The presentation times of a file's pictures, in 90 kHz ticks, in order.
std::vector<int64_t> picture_times(TempDir const& dir, fs::path const& file) {
    std::vector<int64_t> out;
    for (auto const& line : examples_test::text_lines(
             examples_test::run_tool(dir, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=pts", "-of", "csv=p=0", file.string()})
                 .out))
        if (auto const digits = line.substr(0, line.find(',')); !digits.empty())
            out.push_back(std::stoll(digits));
    std::sort(out.begin(), out.end());
    return out;
}

// 720x576 pictures interlaced top field first, as an SD contribution encoder sends them:
// 50 pictures a second woven into 25 of two fields each, coded as interlaced H.264.
TEST(BroadcastFormatsJob, InterlacedPicturesComeOutProgressiveInBothQualities) {
    TempDir dir;
    make_media(dir, "576i.ts",
               "-f lavfi -i testsrc2=size=720x576:rate=50 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 16 "
               "-vf tinterlace=mode=interleave_top,setfield=tff -flags +ildct+ilme -top 1 -c:v libx264 -preset "
               "ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -f mpegts");
    Fields const source = fields_of(dir, dir / "576i.ts");
    ASSERT_GT(source.tff, 9 * (source.bff + source.progressive)) << "the source is not interlaced";

    auto const ladder = run_ladder(dir, dir / "576i.ts");
    for (auto const& [quality, segments] : ladder.segments) {
        ASSERT_GE(segments.size(), 2u) << quality << "\n" << ladder.log;
        for (auto const& segment : segments) {
            SCOPED_TRACE(segment.string());
            Fields const f = fields_of(dir, segment);
            EXPECT_GE(f.progressive, 90);
            EXPECT_LE(f.tff + f.bff, f.progressive / 50) << f.tff << " TFF, " << f.bff << " BFF";
        }
    }
}

// Every channel of the 5.1 sound carries the programme near full scale (the same tone in
// phase, the worst case of a downmix; LFE its own low tone): the stereo of the ladder
// peaks at or below full scale in every channel and keeps the programme's level.
TEST(BroadcastFormatsJob, A51DownmixStaysUnderFullScaleAtTheProgrammesLevel) {
    TempDir dir;
    std::string const tone = "0.89*sin(2*PI*440*t)";
    make_media(dir, "51.ts",
               "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i aevalsrc=" + tone + "|" + tone + "|" + tone +
                   "|0.89*sin(2*PI*60*t)|" + tone + "|" + tone +
                   ":c=5.1:s=48000 -t 16 -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac "
                   "-aac_coder fast -b:a 384k -f mpegts");
    auto const source = levels_of(dir, dir / "51.ts");
    ASSERT_EQ(source.size(), 6u);
    for (auto const& channel : source)
        ASSERT_GT(channel.peak_db, -1.5) << "the source is not at full level";
    // idet takes the fine moving detail of these progressive pictures for combing in most
    // of them; a deinterlacer would smooth it away, and idet would find them progressive.
    Fields const pictures = fields_of(dir, dir / "51.ts");
    int const combed = pictures.tff + pictures.bff;
    ASSERT_GT(combed, pictures.progressive);

    auto const ladder = run_ladder(dir, dir / "51.ts");
    for (auto const& [quality, segments] : ladder.segments) {
        ASSERT_GE(segments.size(), 2u) << quality << "\n" << ladder.log;
        for (auto const& segment : segments) {
            SCOPED_TRACE(segment.string());
            auto const stereo = levels_of(dir, segment);
            ASSERT_EQ(stereo.size(), 2u);
            for (size_t c = 0; c < stereo.size(); ++c) {
                EXPECT_LE(stereo[c].peak_db, 0.0) << "channel " << c;
                EXPECT_NEAR(stereo[c].rms_db, source[0].rms_db, 2.0) << "channel " << c;
            }
            // The progressive pictures pass the deinterlacer untouched: at the source's size
            // they are as "combed" as the source's.
            if (quality == "hd") {
                Fields const f = fields_of(dir, segment);
                EXPECT_GT(2 * (f.tff + f.bff), f.progressive) << f.tff << " TFF, " << f.bff << " BFF";
            }
        }
    }
}

// One part of a feed: seconds of 1280x720 pictures at a rate.
struct RatePart {
    char const* rate;
    int seconds;
};

struct RateCase {
    char const* name;
    std::vector<RatePart> parts;
    // The ladder's rate: the picture time of its output, in 90 kHz ticks.
    int64_t picture_ticks;
    // How many times each quality's conversion begins (and ends).
    size_t conversions;
};

void PrintTo(RateCase const& c, std::ostream* os) {
    *os << c.name;
}

class RateChange : public ::testing::TestWithParam<RateCase> {};

// The parts one after another on the same PIDs, their times going on from part to part
// (each a tenth of a second late, its sound a tenth shorter, so that no part's sound
// overlaps the next one's).
fs::path rate_feed(TempDir const& dir, std::vector<RatePart> const& parts) {
    std::string joined;
    double start = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string const name = "part" + std::to_string(i) + ".ts";
        make_media(dir, name,
                   std::string("-f lavfi -i testsrc2=size=1280x720:rate=") + parts[i].rate +
                       " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                       std::to_string(parts[i].seconds - 0.1) + " -t " + std::to_string(parts[i].seconds) +
                       " -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -output_ts_offset " +
                       std::to_string(start + 0.1) + " -f mpegts");
        joined += read_file(dir / name);
        start += parts[i].seconds;
    }
    return dir.write("feed.ts", joined);
}

// Pictures faster than the ladder's first rate are brought back to it ahead of the
// encoders, evenly: every picture of a quality follows the one before by one picture
// time of the ladder, across every change, and the conversion is told once as it begins
// and once as it ends, with no encoder dropping pictures as non-monotonic.
TEST_P(RateChange, ThePicturesComeOutEvenlyAtTheLaddersRate) {
    TempDir dir;
    auto const ladder = run_ladder(dir, rate_feed(dir, GetParam().parts));
    EXPECT_EQ(count(ladder.log, "non-strictly-monotonic"), 0u) << ladder.log;
    for (std::string const module : {"scale_hd", "scale_sd"}) {
        EXPECT_EQ(count(ladder.log, module + ": pictures come faster than the rate of"), GetParam().conversions)
            << ladder.log;
        EXPECT_EQ(count(ladder.log, module + ": the rate conversion ends"), GetParam().conversions) << ladder.log;
    }
    for (auto const& [quality, segments] : ladder.segments) {
        SCOPED_TRACE(quality);
        ASSERT_GE(segments.size(), 3u) << ladder.log;
        std::vector<int64_t> times;
        for (auto const& segment : segments) {
            auto const own = picture_times(dir, segment);
            times.insert(times.end(), own.begin(), own.end());
        }
        std::map<int64_t, size_t> steps;
        for (size_t i = 1; i < times.size(); ++i)
            ++steps[times[i] - times[i - 1]];
        EXPECT_EQ(steps, (std::map<int64_t, size_t>{{GetParam().picture_ticks, times.size() - 1}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, RateChange,
                         ::testing::Values(RateCase{"From25To50AndTo2997",
                                                    {{"25", 6}, {"50", 6}, {"25", 6}, {"30000/1001", 6}, {"25", 6}},
                                                    3600,
                                                    2},
                                           RateCase{"StartingAt50", {{"50", 20}}, 1800, 0}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
