// A live job that drops a whole GOP in front of its decoders (as one that cannot keep up
// does) goes on with every picture after the GOP once and in order, in both qualities of
// the README's example for network sources, with the sound of both channels: with
// B-pictures in the source and without, with the decoded pictures passed on as frames and
// as copies.

#include <signal.h>

#include <regex>
#include <sstream>

#include "audio_media_helpers.hpp"
#include "live_source.hpp"
#include "media_playlist.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;
using job_test::live_source::bands;  // read back by picture_numbers
using job_test::live_source::runs_of;

// Named, as the job tests are built together: its names hide those of the other files.
namespace dropped_gop_job {

constexpr int pictures = 200;  // 8 s at 25 a second, a key frame every 25
constexpr int gop = 25;
constexpr double left_hz = 440;
constexpr double right_hz = 660;

// Each picture carries its number in bands (see picture_numbers); the left channel sounds
// 440 Hz and the right one 660 Hz. H.264, with two B-pictures between references or none,
// and AAC.
fs::path numbered_media(TempDir const& dir, bool bframes) {
    std::string const bit = "mod(floor(N/pow(2,floor(X*" + std::to_string(bands) + "/W))),2)";
    make_media(dir, "numbered.ts",
               "-f lavfi -i color=black:size=320x240:rate=25,format=yuv420p,geq=lum='if(" + bit + ",235,16)':cb='if(" +
                   bit + ",200,56)':cr='if(" + bit +
                   ",56,200)' -f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i "
                   "sine=frequency=660:sample_rate=48000 -filter_complex "
                   "[1:a][2:a]join=inputs=2:channel_layout=stereo[a] -map 0:v -map [a] -frames:v " +
                   std::to_string(pictures) + " -t " + std::to_string(pictures / 25) +
                   " -c:v libx264 -preset ultrafast -bf " + (bframes ? "2" : "0") + " -g " + std::to_string(gop) +
                   " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 -c:a aac -f mpegts");
    return dir / "numbered.ts";
}

// The README's example with the test's port and folder, small qualities, 2 s segments, a
// window that keeps every segment, and GOP dropped_gop dropped in front of the decoders;
// with pass_frames or without it at the decoder and the scalers.
std::string example_job(int port, fs::path const& root, bool pass_frames, int dropped_gop) {
    std::string config = read_file(fs::path(TESSALINE_SOURCE_DIR "/examples/live-udp-hls.info"));
    std::vector<std::pair<std::string, std::string>> changes{
        {R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
        {R"(docroot hls\b)", "docroot " + root.string()},
        {R"(segment_length 4\b)", "segment_length 2"},
        {R"(window_ms 30000\b)", "window_ms 600000"},
        {R"(width 1280\b)", "width 320"},
        {R"(height 720\b)", "height 180"},
        {R"(width 640\b)", "width 160"},
        {R"(height 360\b)", "height 90"},
        {R"("@picture\|sound" "")",
         "drop {\n class TestDrop\n gop " + std::to_string(dropped_gop) + "\n }\n \"@picture|sound\" \"\""}};
    if (!pass_frames)
        changes.emplace_back(R"(pass_frames "")", "");
    for (auto const& [from, to] : changes) {
        EXPECT_TRUE(std::regex_search(config, std::regex(from))) << from;
        config = std::regex_replace(config, std::regex(from), to);
    }
    return config;
}

// Keeps the segments newly listed in the quality's playlist, each linked as the test's
// own file (the job deletes those that leave its window).
void look(fs::path const& root, std::string const& quality, live_source::Segments& segments) {
    if (!fs::exists(root / quality / "manifest.m3u8"))
        return;
    segments.look(read_file(root / quality / "manifest.m3u8"),
                  [&](std::string const& uri, fs::path const& file) -> std::optional<live_source::SystemTime> {
                      std::error_code error;
                      fs::create_hard_link(root / quality / uri, file, error);
                      if (error)
                          return std::nullopt;
                      return std::chrono::file_clock::to_sys(fs::last_write_time(file));
                  });
}

// Per channel of a segment's sound: its level (RMS, dB) and its zero crossings a sample.
std::vector<std::pair<double, double>> channel_sound(TempDir const& dir, fs::path const& file) {
    Child stats(
        {"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-v", "info", "-i", file.string(), "-map", "0:a", "-af",
         "astats=measure_perchannel=RMS_level+Zero_crossings_rate:measure_overall=none", "-f", "null", "-"},
        dir.path(), "astats");
    EXPECT_EQ(stats.wait(), 0) << stats.err();
    std::vector<std::pair<double, double>> out;
    std::istringstream in(stats.err());
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("RMS level dB: "); at != std::string::npos)
            out.emplace_back(std::stod(line.substr(at + 14)), 0);
        else if (auto z = line.find("Zero crossings rate: "); z != std::string::npos && !out.empty())
            out.back().second = std::stod(line.substr(z + 21));
    }
    return out;
}

struct Case {
    char const* name;
    bool bframes;
    bool pass_frames;
    // The source's GOP dropped: seconds into the run, as a job that falls behind drops
    // one, inside a segment of the job's (whose encoders make a key frame every 50
    // pictures) or one that ends a segment; or at its very start, as a job that starts on
    // a busy machine drops one, where the pictures reach the first slice's end before the
    // sound is described, and the slice must still carry it.
    int dropped_gop;
};

class DroppedGopJob : public ::testing::TestWithParam<Case> {};

TEST_P(DroppedGopJob, EveryPictureAfterTheGopIsShownOnceInOrder) {
    TempDir dir;
    auto const media = numbered_media(dir, GetParam().bframes);
    auto const source = channel_sound(dir, media);
    ASSERT_EQ(source.size(), 2u);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    std::string const config = example_job(port, root, GetParam().pass_frames, GetParam().dropped_gop);
    int const dropped_gop = GetParam().dropped_gop;
    ASSERT_FALSE(HasFailure());
    Tessaline job(dir, config);
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    live_source::Sender sender(dir, {{media}}, port);
    live_source::Segments sd(dir, "sd");
    live_source::Segments hd(dir, "hd");
    // The source sent, and the segment before its last listed (the last is listed only
    // once a picture after it comes); the bound is for a job that is stuck.
    int const last_listed = pictures - 2 * gop - 1;
    bool const done = wait_for(
        [&] {
            look(root, "sd", sd);
            look(root, "hd", hd);
            if (!job.running() || sender.status().value_or(0) != 0)
                return true;
            auto const numbers = sd.numbers();
            return !sender.running() && !numbers.empty() && numbers.back() >= last_listed && !hd.numbers().empty() &&
                   hd.numbers().back() >= last_listed;
        },
        time_bound(std::chrono::seconds(90)));
    ASSERT_TRUE(job.running()) << "status " << job.status().value_or(-1) << "\n" << job.err();
    ASSERT_EQ(sender.status().value_or(0), 0) << sender.err();
    ASSERT_TRUE(done) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();

    // Both qualities: every picture from the first on, the dropped GOP missing, each once
    // and in order.
    look(root, "sd", sd);
    look(root, "hd", hd);
    for (auto const* segments : {&sd, &hd}) {
        SCOPED_TRACE(segments == &sd ? "sd" : "hd");
        auto const numbers = segments->numbers();
        ASSERT_FALSE(numbers.empty());
        std::vector<int> expected;
        for (int n = 0; n <= numbers.back(); ++n)
            if (n / gop != dropped_gop)
                expected.push_back(n);
        EXPECT_EQ(runs_of(numbers), runs_of(expected)) << job.err();
        EXPECT_GE(numbers.back(), last_listed);

        // Every segment after the GOP sounds like the source on both channels.
        for (auto const& s : segments->seen()) {
            if (s.numbers.empty() || s.numbers.front() < (dropped_gop + 1) * gop)
                continue;
            SCOPED_TRACE(s.listed.uri);
            auto const channels = channel_sound(dir, s.file);
            ASSERT_EQ(channels.size(), 2u);
            for (size_t c = 0; c < 2; ++c) {
                EXPECT_NEAR(channels[c].first, source[c].first, 1.5) << "channel " << c;
                EXPECT_NEAR(channels[c].second, 2 * (c == 0 ? left_hz : right_hz) / 48000, 0.002) << "channel " << c;
            }
        }
    }
}

Case const cases[] = {
    {"BFramesAsFramesInsideASegment", true, true, 3},
    {"BFramesAsFramesAtASegmentsEnd", true, true, 4},
    {"BFramesCopied", true, false, 3},
    {"NoBFramesAsFrames", false, true, 3},
    {"NoBFramesCopied", false, false, 4},
    {"BFramesAsFramesFirstGop", true, true, 0},
    {"BFramesAsFramesSecondGop", true, true, 1},
    {"NoBFramesCopiedThirdGop", false, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Sources, DroppedGopJob, ::testing::ValuesIn(cases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace dropped_gop_job
