/*
 * Small pictures are generated by running ffmpeg, loaded through tl::Picture and checked for size,
 * format, frame count, timing and error text. The fixture's make writes a file into the test's
 * media directory and returns its path, which the tests pass to the constructor or read back as
 * bytes. Pixel comparisons go through bytes_of, which flattens a frame into a string. Frames are
 * also compared by pointer where the same object must be handed out again.
 */
#include "tessaline/overlay_picture.hpp"

#include <fstream>
#include <sstream>

#include "inputs_helpers.hpp"
#include "plug_helpers.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

using namespace tessaline_test;

namespace {

class PictureTest : public ::testing::Test {
protected:
    // The output path goes last on the command line. A failed run is recorded without stopping the
    // test, so the path comes back even when no file was made.
    std::string make(std::string const& name, std::string const& args) {
        std::string const path = dir.file(name);
        EXPECT_TRUE(MediaDir::ffmpeg(args + " " + path));
        return path;
    }

    // A 40x30 RGB still.
    std::string still() { return make("still.png", "-f lavfi -i testsrc=size=40x30 -frames:v 1"); }

    // Two pictures of half a second each.
    std::string animated() { return make("anim.apng", "-f lavfi -i testsrc=size=40x30:rate=2 -t 1 -plays 0"); }

    // Packs the planes with alignment 1, so padding at the ends of rows does not take part in
    // comparisons. A 40x30 rgb24 frame gives 40 * 30 * 3 = 3600 bytes whatever its linesize.
    static std::string bytes_of(AVFrame const& f) {
        int const size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f.format), f.width, f.height, 1);
        std::string out(static_cast<size_t>(size), '\0');
        av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(out.data()), size, f.data, f.linesize,
                                static_cast<AVPixelFormat>(f.format), f.width, f.height, 1);
        return out;
    }

    MediaDir dir;
};

TEST_F(PictureTest, AStillIsOneFrameAsDecoded) {
    // AV_PIX_FMT_NONE and the zero sizes keep what the decoder delivered.
    tl::Picture const pic(still(), true, AV_PIX_FMT_NONE, 0, 0);
    EXPECT_EQ(pic.nb_frames(), 1);
    EXPECT_EQ(pic.width(), 40);
    EXPECT_EQ(pic.height(), 30);
    EXPECT_EQ(pic.orig_width(), 40);
    EXPECT_EQ(pic.orig_aspect(), 1);
    EXPECT_EQ(pic.uri(), dir.file("still.png"));
    EXPECT_EQ(pic.get_frame(0)->format, AV_PIX_FMT_RGB24);
    // An index past the end is accepted and yields an existing frame, not a null or a copy.
    EXPECT_EQ(pic.get_frame(3).get(), pic.get_frame(0).get());
}

TEST_F(PictureTest, AnAnimationKeepsEveryFrameWithItsDuration) {
    tl::Picture const pic(animated(), true, AV_PIX_FMT_YUVA420P, 20, 0);
    // Fatal on failure, because the checks below rely on a second frame.
    ASSERT_EQ(pic.nb_frames(), 2);
    EXPECT_EQ(pic.get_frame(3).get(), pic.get_frame(1).get());
    EXPECT_NE(bytes_of(*pic.get_frame(0)), bytes_of(*pic.get_frame(1)));
    for (int i = 0; i < 2; ++i) {
        auto const f = pic.get_frame(i);
        // A width alone does not keep the proportions.
        EXPECT_EQ(f->width, 20);
        EXPECT_EQ(f->height, 30);
        EXPECT_EQ(f->format, AV_PIX_FMT_YUVA420P);
        // Duration times time base is compared as an exact fraction of a second, so the test does
        // not depend on the time base chosen: 50 units of 1/100 and 500 of 1/1000 both make 1/2.
        EXPECT_EQ(boost::rational<int64_t>(f->pkt_duration) *
                      boost::rational<int64_t>(pic.tb().numerator(), pic.tb().denominator()),
                  boost::rational<int64_t>(1, 2));
    }
}

TEST_F(PictureTest, ResizeConvertsFromTheDecodedFramesAndKeepsFramesHandedOut) {
    LogLevel level("picture", utility::logger::VERBOSE);
    LogCapture log;
    tl::Picture pic(still(), true, AV_PIX_FMT_NONE, 0, 0);
    auto const kept = pic.get_frame(0);
    std::string const original = bytes_of(*kept);
    pic.resize(40, 30, AV_PIX_FMT_NONE);
    // Asking for the current size and format must keep the very same frame object.
    EXPECT_EQ(pic.get_frame(0).get(), kept.get());
    // Going down to 10x8 and back would lose detail if the second resize started from the small
    // frame. Equality with the original bytes at the end is possible only when it starts from the
    // decoded one.
    pic.resize(10, 8, AV_PIX_FMT_YUV420P);
    pic.resize(40, 30, AV_PIX_FMT_RGB24);
    EXPECT_TRUE(log.contains("Old size: 10x8 (yuv420p), new: 40x30 (rgb24)"));
    // The resize that changed nothing must not have been logged as one.
    EXPECT_EQ(log.text().find("Old size: 40x30 (rgb24), new: 40x30 (rgb24)"), std::string::npos);
    EXPECT_EQ(pic.get_frame(0)->width, 40);
    EXPECT_EQ(bytes_of(*kept), original);
    // Bilinear from the decoded frame at the same size and format gives it back whole.
    EXPECT_EQ(bytes_of(*pic.get_frame(0)), original);
}

TEST_F(PictureTest, AResizeThatCannotBeMadeChangesNothing) {
    tl::Picture pic(still(), true, AV_PIX_FMT_YUV420P, 20, 16);
    try {
        // Zero is refused here, whereas the constructor takes it as "keep the decoded size". The
        // size and the frame from before the call must both survive the exception.
        pic.resize(0, 16, AV_PIX_FMT_NONE);
        ADD_FAILURE() << "resized to nothing";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "SwsContext error");
    }
    EXPECT_EQ(pic.width(), 20);
    EXPECT_EQ(pic.get_frame(0)->width, 20);
}

TEST_F(PictureTest, APictureFromMemoryHasNoUri) {
    std::ifstream in(still(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // With false as the second argument, the first holds the encoded file itself instead of its
    // location.
    tl::Picture const pic(bytes.str(), false, AV_PIX_FMT_YUV420P, 0, 0);
    EXPECT_EQ(pic.nb_frames(), 1);
    EXPECT_EQ(pic.uri(), "");
    EXPECT_EQ(pic.get_frame(0)->format, AV_PIX_FMT_YUV420P);
}

// The three cases fail at different points: a file that is absent, one that opens but has only an
// audio stream, and a protocol prefix that files_only rejects.
TEST_F(PictureTest, SourcesThatHoldNoPictureAreRefused) {
    std::string const audio = make("audio.nut", "-f lavfi -i sine -t 0.2 -c:a mp2");
    struct Case {
        std::string uri;
        bool files_only;
        std::string error;
    } const cases[] = {
        {dir.file("missing.png"), false, "avformat_open_input error: No such file or directory"},
        {audio, false, "no video in " + audio},
        {"subfile,,start,0,end,0,,:" + still(), true, "avformat_open_input error: Invalid argument"},
    };
    for (auto const& c : cases) {
        try {
            tl::Picture(c.uri, true, AV_PIX_FMT_NONE, 0, 0, c.files_only);
            ADD_FAILURE() << c.uri << " opened";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(e.what(), c.error) << c.uri;
        }
    }
    // The same prefixed source opens when files_only is left at its default, so the refusal above
    // comes from the flag and not from the address.
    EXPECT_NO_THROW(tl::Picture("subfile,,start,0,end,0,,:" + still(), true, AV_PIX_FMT_NONE, 0, 0));
}

}  // namespace
