#include <signal.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "../utility/repeated_events.hpp"
#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// Seconds of 320x240 test video at 25 pictures a second, H.264 with B-frames.
std::string video_file(TempDir const& dir, int seconds) {
    std::string const out = (dir / "video.ts").string();
    EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc=size=320x240:rate=25 -t " + std::to_string(seconds) +
                                " -pix_fmt yuv420p -c:v libx264 -bf 2 -f mpegts " + out));
    return out;
}

// Decoder, encoder and an MPEG-TS file of the encoder's stream. The encoder forces a key
// frame every 25 pictures and x264 places none of its own.
std::string transcode(std::string const& codec, fs::path const& out, std::string const& between = "") {
    return "vdec { class VDecoder }\n" + between + "venc { class VEncoder\ncodec " + codec +
           "\noptions { preset ultrafast\ngop 25\ng 1000\nsc_threshold 0 } }\n"
           "coded { class Logger\ntag coded }\n"
           "mux { class AVMuxer\nstreams { venc 0x100 }\nformat mpegts\nuri " +
           out.string() + " }";
}

// Runs the job to its own end: the source's Stop drains through every module, so
// everything the source read reaches the file.
void run_to_end_of_input(TempDir const& dir, std::string const& config) {
    Tessaline job(dir, config, watch_options);
    EXPECT_EQ(job.wait(), 0) << job.err();
}

TEST(VideoJob, GopPlacesKeyFramesExactlyEveryTwentyFivePictures) {
    TempDir dir;
    auto const out = dir / "out.ts";
    run_to_end_of_input(dir, watched("class SimpleDemuxer\nuri " + video_file(dir, 4), transcode("libx264", out)));
    auto const keys = probe_frames(dir, out, "key_frame");
    ASSERT_EQ(keys.size(), 100u);
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], i % 25 == 0 ? "1" : "0") << "picture " << i;
}

TEST(VideoJob, TheImageResamplerScalesBetweenDecoderAndEncoder) {
    TempDir dir;
    auto const out = dir / "out.ts";
    run_to_end_of_input(dir,
                        watched("class SimpleDemuxer\nuri " + video_file(dir, 1),
                                transcode("libx264", out, "scaler { class ImageResampler\noptions { width 160 } }\n")));
    auto const sizes = probe_frames(dir, out, "width,height");
    ASSERT_EQ(sizes.size(), 25u);
    EXPECT_EQ(sizes.front(), "160,120");
}

TEST(VideoJob, OperatorsReadTheEncoderParamsAndResetTheDecoder) {
    TempDir dir;
    auto const out = dir / "out.ts";
    std::vector<std::string> options = watch_options;
    options.insert(options.end(), {"--log", "avvdecoder=INFO"});
    // The live source loops the file; TSNormalizer keeps its time going, so pictures go on
    // whenever the reset comes (with the time going back at each loop, the encoder would
    // drop every picture after the first loop).
    MonitoredJob m(dir,
                   watched("class Demuxer\nrealtime true\nuri " + video_file(dir, 6),
                           "norm { class TSNormalizer }\n" + transcode("libx264", out)),
                   options);
    ASSERT_TRUE(m.job().logged(" coded:packet(")) << m.job().err();

    auto const params = m.fetch("module/venc/params");
    EXPECT_EQ(params.status, 200);
    EXPECT_EQ(params.header("Content-Type"), "application/json");
    boost::property_tree::ptree tree;
    std::istringstream body(params.body);
    boost::property_tree::read_json(body, tree);
    EXPECT_EQ(tree.get<std::string>("codec"), "libx264");
    EXPECT_EQ(tree.get<std::string>("width"), "320");
    EXPECT_EQ(tree.get<std::string>("height"), "240");
    EXPECT_EQ(tree.get<std::string>("time_base.num"), "1");
    EXPECT_EQ(tree.get<std::string>("time_base.den"), "25");
    // yuv420p is the first of FFmpeg's pixel formats.
    EXPECT_EQ(tree.get<std::string>("pix_fmt"), "0");
    EXPECT_EQ(tree.get<std::string>("preset"), "ultrafast");
    EXPECT_FALSE(tree.get_child_optional("gop"));

    auto const reset = m.fetch("module/vdec/reset");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, "");
    EXPECT_TRUE(m.job().logged("vdec: reset VideoDecoderContext")) << m.job().err();
    // Pictures go on after the reset: the next packet opens another decoder.
    auto const coded = m.job().err().size();
    EXPECT_TRUE(m.job().until([&] { return m.job().err().find(" coded:packet(", coded) != std::string::npos; }))
        << m.job().err();
    EXPECT_EQ(m.fetch("module/vdec/nosuch").status, 404);
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
}

// Three files of 50 pictures joined end to end, the timestamps of each starting where
// those of the first did, as an upstream encoder that restarts sends them.
std::string restarting_file(TempDir const& dir) {
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        std::string const part = "part" + std::to_string(i) + ".ts";
        EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -g 25 -f mpegts " +
                                    (dir / part).string()));
        joined += read_file(dir / part);
    }
    return dir.write("joined.ts", joined).string();
}

// The encoder takes only pictures later than the last: without repair each restart
// costs it a second of pictures (24 at 25 a second), which it reports at WARNING with
// their count, before it takes the step as a discontinuity and goes on; TSNormalizer
// behind the source carries the timeline over the restarts and every picture is kept.
TEST(VideoJob, PicturesWhoseTimeGoesBackAreReportedOrKeptByTheNormalizer) {
    struct Case {
        char const* what;
        char const* repair;
        size_t written;
        int64_t reported;
        int64_t discontinuities;
    } const cases[] = {
        {"without repair", "", 50 + 2 * 26, 2 * 24, 2},
        {"TSNormalizer behind the source", "norm { class TSNormalizer }\n", 150, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const out = dir / "out.ts";
        Tessaline job(
            dir, watched("class SimpleDemuxer\nuri " + restarting_file(dir), c.repair + transcode("libx264", out)));
        ASSERT_EQ(job.wait(), 0) << job.err();
        EXPECT_EQ(probe_frames(dir, out, "pts").size(), c.written);
        EXPECT_EQ(utility::test::reported_events(
                      job.err(), R"(\[WARNING\] .*venc: non-strictly-monotonic PTS: \d+ <= \d+, picture dropped)"),
                  c.reported)
            << job.err();
        EXPECT_EQ(
            utility::test::reported_events(
                job.err(), R"(\[WARNING\] .*venc: a second of pictures at or before \d+: taken as a discontinuity)"),
            c.discontinuities)
            << job.err();
    }
}

TEST(VideoJob, AVaapiEncoderWithoutItsDeviceEndsTheJobNamingTheDeviceType) {
    TempDir dir;
    Tessaline job(dir,
                  watched("class SimpleDemuxer\nuri " + video_file(dir, 1), transcode("h264_vaapi", dir / "out.ts")));
    ASSERT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("processing message in venc: Can't create HWDeviceContext vaapi ("), std::string::npos)
        << job.err();
}

}  // namespace
