// Whole jobs through the modules that work on raw pictures, fed a decoder's raw pictures
// and its decoded frames alike: every picture reaches the file, each plane right.
#include <signal.h>

#include <string>

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

struct PictureModule {
    char const* name;
    // The module block, named "work"; the stream it makes.
    char const* block;
    char const* stream;
    int width, height;
};

class PictureForms : public ::testing::TestWithParam<PictureModule> {};

// Ten grey 64x48 pictures through the module, in both forms, losslessly into a file:
// ten pictures of the module's size come out, grey in every sample of every plane.
TEST_P(PictureForms, EveryPictureReachesTheFile) {
    auto const& m = GetParam();
    for (std::string const decoder : {"vdec { class VDecoder }", "vdec { class VDecoder\n pass_frames \"\" }"}) {
        SCOPED_TRACE(decoder);
        TempDir dir;
        make_media(dir, "in.nut", "-f lavfi -i color=gray:size=64x48:rate=25 -frames:v 10 -c:v ffv1 -pix_fmt yuv420p");
        auto const log = run_to_end(
            dir,
            media_job(dir, "in.nut",
                      decoder + "\n" + m.block + "\n venc { class VEncoder\n codec ffv1\n input " + m.stream + " }",
                      "out.nut", "nut", "venc", "0"));
        EXPECT_EQ(probe(dir, "out.nut", "stream=width,height"),
                  "width=" + std::to_string(m.width) + "\nheight=" + std::to_string(m.height) + "\n");
        output_of(dir, {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", (dir / "out.nut").string(), "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", (dir / "out.yuv").string()});
        std::string const bytes = read_file(dir / "out.yuv");
        size_t const luma = static_cast<size_t>(m.width) * m.height;
        size_t const picture = luma * 3 / 2;
        ASSERT_EQ(bytes.size(), 10 * picture) << log;
        int wrong = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Grey: Y 126, U and V 128.
            int const want = i % picture < luma ? 126 : 128;
            if (static_cast<uint8_t>(bytes[i]) != want && ++wrong <= 3)
                ADD_FAILURE() << "picture " << i / picture << " byte " << i % picture << ": "
                              << int{static_cast<uint8_t>(bytes[i])};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, PictureForms,
    ::testing::Values(
        PictureModule{"ImageResampler",
                      "work { class ImageResampler\n options { width 32\n height 24\n colorspace yuv420p } }", "work",
                      32, 24},
        PictureModule{"VideoFilter", "work { class VideoFilter\n options { width 32\n height 24 } }", "work", 32, 24},
        PictureModule{"FilterComplex",
                      "work { class FilterComplex\n options { filter_scheme \"[vdec]->[flipped]\"\n filter_line "
                      "\"[vdec]hflip[flipped]\" } }",
                      "flipped", 64, 48}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
