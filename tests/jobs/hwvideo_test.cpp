#include <signal.h>
#include <stdlib.h>

#include <sstream>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// tessaline-standin: the tessaline program on the software stand-ins of the Media SDK
// runtime and VA-API. faults go to the stand-ins as TESSALINE_STANDIN_FAULTS.
class StandinJob : public Child {
public:
    StandinJob(TempDir const& dir, std::string const& config, std::string const& faults = "")
        : Child(command(dir, config, faults), dir.path(), "standin") {}

    bool logged(std::string const& text) {
        return until([&] { return err().find(text) != std::string::npos; });
    }

private:
    static std::vector<std::string> command(TempDir const& dir, std::string const& config, std::string const& faults) {
        if (faults.empty())
            ::unsetenv("TESSALINE_STANDIN_FAULTS");
        else
            ::setenv("TESSALINE_STANDIN_FAULTS", faults.c_str(), 1);
        return {TESSALINE_BIN_DIR "/tessaline-standin", dir.write("job.info", config).string()};
    }
};

// Two seconds of 160x120 H.264 at 25 pictures a second, in a file of that format.
std::string h264_file(TempDir const& dir, std::string const& format = "mpegts", std::string const& name = "input.ts") {
    std::string const out = (dir / name).string();
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 "
                       "-bf 0 -f " +
                           format + " " + out));
    return out;
}

// The muxer writes every packet through at once, so what it has written can be read.
std::string muxer(fs::path const& out, std::string const& stream) {
    return "mux { class AVMuxer\nstreams { " + stream + " 0x100 }\nformat mpegts\nuri " + out.string() +
           "\noptions { flush_packets 1 } }";
}

std::string probe_codec(TempDir const& dir, fs::path const& file) {
    Child probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                 "-of", "csv=p=0", file.string()},
                dir.path(), "ffprobe-codec");
    probe.wait();
    // A stream of a program is listed again under its program.
    std::string const out = probe.out();
    return out.substr(0, out.find('\n') + 1);
}

// The PSNR of the file's pictures against those of the source, in dB.
double psnr(TempDir const& dir, fs::path const& file, fs::path const& source) {
    Child compare({"ffmpeg", "-hide_banner", "-nostdin", "-i", file.string(), "-i", source.string(), "-lavfi",
                   "[0:v][1:v]psnr", "-f", "null", "-"},
                  dir.path(), "psnr");
    compare.wait();
    std::string const log = compare.err();
    auto const at = log.find("average:");
    return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 8);
}

// The PSNR of each plane (y, u, v) of the file's pictures against those of the reference
// after the given filter, in dB; infinite where they are equal.
std::vector<double> plane_psnr(TempDir const& dir, fs::path const& file, fs::path const& reference,
                               std::string const& filter) {
    Child compare({"ffmpeg", "-hide_banner", "-nostdin", "-i", file.string(), "-i", reference.string(), "-lavfi",
                   "[1:v]" + filter + "[ref];[0:v][ref]psnr", "-f", "null", "-"},
                  dir.path(), "psnr");
    compare.wait();
    std::string const log = compare.err();
    std::vector<double> out;
    for (char const* plane : {" y:", " u:", " v:"}) {
        auto const at = log.rfind(plane);
        out.push_back(at == std::string::npos ? 0 : std::strtod(log.c_str() + at + 3, nullptr));
    }
    return out;
}

// Runs the job until the muxer has had the end of all its streams, then ends it.
void run_standin_to_end(StandinJob& job) {
    ASSERT_TRUE(job.logged("All streams ended")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
}

// Decoded in software, encoded by the hardware encoder: an H.264 file of every picture,
// with the key frames its GOP option asks for.
TEST(HWVideoJob, TheHardwareEncoderWritesH264ThatFfprobeReads) {
    TempDir dir;
    auto const out = dir / "out.ts";
    auto const source = h264_file(dir);
    StandinJob job(
        dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + source +
                 " }\n vdec { class VDecoder }\n henc { class HWEncoder\ncodec h264\noptions { g 10\nb 400000 } }\n" +
                 muxer(out, "henc") + "\n }\n}\n");
    run_standin_to_end(job);
    EXPECT_EQ(probe_codec(dir, out), "h264,160,120\n");
    auto const keys = probe_frames(dir, out, "key_frame");
    ASSERT_EQ(keys.size(), 50u);
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], i % 10 == 0 ? "1" : "0") << "picture " << i;
    EXPECT_GT(psnr(dir, out, source), 30);
}

// Decoded by the hardware decoder, encoded in software: the pictures play, and they are
// the source's. The Demuxer opens its input again at the end and describes the stream
// anew, which the decoder does not follow; the pictures still in the codecs stay there.
TEST(HWVideoJob, HardwareDecodedPicturesPlayThroughASoftwareEncoder) {
    TempDir dir;
    auto const out = dir / "out.ts";
    auto const source = h264_file(dir);
    StandinJob job(dir, "stream {\n main {\n in { class Demuxer\nuri " + source +
                            " }\n hdec { class HWDecoder }\n venc { class VEncoder\ncodec libx264\n"
                            "options { preset ultrafast\nthreads 1 } }\n" +
                            muxer(out, "venc") + "\n }\n}\n");
    ASSERT_TRUE(job.logged("are dropped: the decoder keeps to the one it started on")) << job.err();
    ASSERT_TRUE(job.until([&] { return probe_frames(dir, out, "key_frame").size() >= 45; })) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(probe_codec(dir, out), "h264,160,120\n");
    EXPECT_LE(probe_frames(dir, out, "key_frame").size(), 50u);
    Child play({"ffmpeg", "-v", "error", "-xerror", "-i", out.string(), "-f", "null", "-"}, dir.path(), "play");
    EXPECT_EQ(play.wait(), 0) << play.err();
    EXPECT_GT(psnr(dir, out, source), 35);
}

struct Container {
    char const* format;
    char const* file;
};

class HWDecoderContainers : public ::testing::TestWithParam<Container> {};

// MP4 and Matroska carry H.264 length-prefixed; the decoder takes it as it takes a
// transport stream's, every picture, each plane the source's.
TEST_P(HWDecoderContainers, DecodeEveryPicture) {
    TempDir dir;
    auto const out = dir / "out.ts";
    auto const source = h264_file(dir, GetParam().format, GetParam().file);
    StandinJob job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + source +
                            " }\n hdec { class HWDecoder }\n venc { class VEncoder\ncodec libx264\n"
                            "options { preset ultrafast\nthreads 1\nqp 10 } }\n" +
                            muxer(out, "venc") + "\n }\n}\n");
    run_standin_to_end(job);
    EXPECT_EQ(probe_codec(dir, out), "h264,160,120\n");
    EXPECT_EQ(probe_frames(dir, out, "key_frame").size(), 50u);
    auto const planes = plane_psnr(dir, out, source, "null");
    ASSERT_EQ(planes.size(), 3u);
    for (size_t i = 0; i < planes.size(); ++i)
        EXPECT_GT(planes[i], 35) << "plane " << i;
}

INSTANTIATE_TEST_SUITE_P(LengthPrefixed, HWDecoderContainers,
                         ::testing::Values(Container{"mp4", "input.mp4"}, Container{"matroska", "input.mkv"}),
                         [](auto const& info) { return std::string(info.param.format); });

std::string encoder_job(std::string const& input) {
    return "stream {\n main {\n in { class SimpleDemuxer\nuri " + input +
           " }\n vdec { class VDecoder }\n henc { class HWEncoder\ncodec h264 }\n }\n}\n";
}

// On this machine the Media SDK dispatcher finds no runtime: the production program
// reports the refused session and ends.
TEST(HWVideoJob, WithoutGraphicsTheProgramEndsAtTheEncodersStart) {
    TempDir dir;
    Tessaline job(dir, encoder_job(h264_file(dir)));
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("encoder init error -3"), std::string::npos) << job.err();
    EXPECT_NE(job.out().find("Return on error: error code -3,"), std::string::npos) << job.out();
}

TEST(HWVideoJob, WithoutGraphicsTheProgramEndsAtTheDecodersStart) {
    TempDir dir;
    Tessaline job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + h264_file(dir) +
                           " }\n hdec { class HWDecoder }\n }\n}\n");
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("[ERROR] {hdec} hdec: decoder init error -3 (MFX_ERR_UNSUPPORTED) on stream "),
              std::string::npos)
        << job.err();
}

struct FaultCase {
    char const* faults;
    char const* logged;
};

class HWVideoFaults : public ::testing::TestWithParam<FaultCase> {};

// A lost device leaves the packet handler as an exception; any other encode failure
// ends the process after its log line.
TEST_P(HWVideoFaults, EndTheJob) {
    TempDir dir;
    StandinJob job(dir, encoder_job(h264_file(dir)), GetParam().faults);
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find(GetParam().logged), std::string::npos) << job.err();
}

INSTANTIATE_TEST_SUITE_P(StandinFaults, HWVideoFaults,
                         ::testing::Values(FaultCase{"MFXVideoENCODE_EncodeFrameAsync=-17@10",
                                                     "EncodeFrame error MFX_ERR_DEVICE_FAILED"},
                                           FaultCase{"MFXVideoENCODE_EncodeFrameAsync=-16@10", "EncodeFrame error -16"},
                                           FaultCase{"MFXInit=-3*2", "encoder init error -3"}));

// Decoded in software, scaled by the hardware image resampler, encoded in software.
TEST(HWVideoJob, TheHardwareResamplerScalesEveryPicture) {
    TempDir dir;
    auto const out = dir / "out.ts";
    StandinJob job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + h264_file(dir) +
                            " }\n vdec { class VDecoder }\n scale { class HWImageResampler\n"
                            "options { width 640\nheight 360 } }\n venc { class VEncoder\ncodec libx264\n"
                            "options { preset ultrafast\nthreads 1 } }\n" +
                            muxer(out, "venc") + "\n }\n}\n");
    run_standin_to_end(job);
    EXPECT_EQ(probe_codec(dir, out), "h264,640,360\n");
    EXPECT_EQ(probe_frames(dir, out, "key_frame").size(), 50u);
}

struct ResampleCase {
    char const* what;
    char const* options;    // of the resampler
    char const* reference;  // what ffmpeg makes of the source for the same picture
};

void PrintTo(ResampleCase const& c, std::ostream* os) {
    *os << c.what;
}

class HWResamplerPlanes : public ::testing::TestWithParam<ResampleCase> {};

// Lossless output of the resampler matches ffmpeg's own crop or scale of the source in
// every plane, whether the resampler only copies the pictures or scales them.
TEST_P(HWResamplerPlanes, MatchFfmpegInEveryPlane) {
    TempDir dir;
    auto const out = dir / "out.nut";
    std::string const source = (dir / "input.ts").string();
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 10 -pix_fmt yuv420p -c:v libx264 "
                       "-g 25 -bf 0 -f mpegts " +
                           source));
    StandinJob job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + source +
                            " }\n vdec { class VDecoder }\n scale { class HWImageResampler\noptions { " +
                            GetParam().options +
                            " } }\n venc { class VEncoder\ncodec libx264\noptions { qp 0\nthreads 1 } }\n"
                            " mux { class AVMuxer\nstreams { venc 0 }\nformat nut\nuri " +
                            out.string() + " }\n }\n}\n");
    run_standin_to_end(job);
    auto const psnr = plane_psnr(dir, out, source, GetParam().reference);
    ASSERT_EQ(psnr.size(), 3u);
    for (size_t plane = 0; plane < 3; ++plane)
        EXPECT_GT(psnr[plane], 40) << GetParam().what << ": plane "
                                   << "yuv"[plane];
}

INSTANTIATE_TEST_SUITE_P(
    Table, HWResamplerPlanes,
    ::testing::Values(ResampleCase{"no options", "", "null"},
                      ResampleCase{"cropped to its size", "crop_left 40\ncrop_right 40\nwidth 240\nheight 180",
                                   "crop=240:180:40:0"},
                      ResampleCase{"scaled", "width 480\nheight 360", "scale=480:360:flags=bicubic"}));

TEST(HWVideoJob, WithoutGraphicsTheProgramEndsAtTheResamplersStart) {
    TempDir dir;
    Tessaline job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + h264_file(dir) +
                           " }\n vdec { class VDecoder }\n scale { class HWImageResampler }\n }\n}\n");
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("processing message in scale: InitResources "), std::string::npos) << job.err();
}

// Decoded and encoded on the device without a copy: the job of source, opaque decoder,
// opaque encoder (GOP 25, at a rate that keeps even two pictures a second sharp) and
// muxer on an H.264 file.
std::string opaque_job(std::string const& source, fs::path const& out) {
    return "stream {\n main {\n in { class SimpleDemuxer\nuri " + source +
           " }\n hdec { class HWOpaqueDecoder }\n henc { class HWOpaqueEncoder\ncodec h264\n"
           "options { g 25\nb 1000000 } }\n" +
           muxer(out, "henc") + "\n }\n}\n";
}

// Thousands of pictures through the decoder's hundred surfaces, to an H.264 file that
// ffprobe reads, with every picture of the input.
TEST(HWVideoJob, OpaqueTranscodingRunsThousandsOfPictures) {
    TempDir dir;
    auto const out = dir / "out.ts";
    std::string const source = (dir / "long.ts").string();
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=96x64:rate=25 -frames:v 2100 -pix_fmt yuv420p -c:v libx264 "
                       "-preset ultrafast -g 50 -bf 0 -f mpegts " +
                           source));
    StandinJob job(dir, opaque_job(source, out));
    run_standin_to_end(job);
    EXPECT_EQ(probe_codec(dir, out), "h264,96,64\n");
    auto const keys = probe_frames(dir, out, "key_frame");
    ASSERT_EQ(keys.size(), 2100u);
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(keys[i], i % 25 == 0 ? "1" : "0") << "picture " << i;
}

// Each input picture comes out once and in its place: the first is not repeated and the
// last is there, so the output matches the input picture for picture.
TEST(HWVideoJob, OpaqueTranscodingKeepsEveryPictureInItsPlace) {
    TempDir dir;
    auto const out = dir / "out.ts";
    // Two pictures a second: each differs clearly from its neighbours, so a picture a
    // place late costs the PSNR some 20 dB.
    std::string const source = (dir / "input.ts").string();
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x120:rate=2 -frames:v 50 -pix_fmt yuv420p -c:v libx264 "
                       "-g 25 -bf 0 -f mpegts " +
                           source));
    StandinJob job(dir, opaque_job(source, out));
    run_standin_to_end(job);
    EXPECT_EQ(probe_frames(dir, out, "key_frame").size(), 50u);
    EXPECT_GT(psnr(dir, out, source), 35);
}

TEST(HWVideoJob, WithoutGraphicsTheProgramEndsAtTheOpaqueDecodersStart) {
    TempDir dir;
    Tessaline job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + h264_file(dir) +
                           " }\n hdec { class HWOpaqueDecoder }\n henc { class HWOpaqueEncoder\ncodec h264 }\n }\n}\n");
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("HWOpaqueVideoDecoder error: std::bad_alloc"), std::string::npos) << job.err();
}

// Pictures decoded by the software decoder, passed on as frames, cannot join the opaque
// encoder's pipeline: the job ends at the first with an error that says so, where it
// wrote an empty file and ended 0.
TEST(HWVideoJob, DecodedFramesEndTheOpaqueEncodersJobWithAnError) {
    TempDir dir;
    Tessaline job(dir,
                  "stream {\n main {\n in { class SimpleDemuxer\nuri " + h264_file(dir) +
                      " }\n vdec { class VDecoder\npass_frames \"\" }\n henc { class HWOpaqueEncoder\ncodec h264 }\n" +
                      muxer(dir / "out.ts", "henc") + "\n }\n}\n");
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("HWOpaqueVideoEncoder error: henc: decoded frames of stream vdec cannot be encoded: it "
                             "encodes the surfaces of an HWOpaqueDecoder only"),
              std::string::npos)
        << job.err();
}

TEST(HWVideoJob, CudaClassesAreRefused) {
    TempDir dir;
    Tessaline job(dir, "stream {\n main {\n in { class SimpleDemuxer\nuri " + h264_file(dir) +
                           " }\n thumbs { class CudaThumbnail\nwidth 160 }\n }\n}\n");
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_NE(job.err().find("Unknown module class: CudaThumbnail (CUDA filters are not part of this engine)"),
              std::string::npos)
        << job.err();
}

}  // namespace
