/*
 * The drawing tests fill a frame and a smaller picture with different flat colours in memory,
 * overlay one on the other and look at what changed, with no file or decoder involved. For
 * placement, draw_at draws into one of two equal frames and returns the box in which they differ
 * in one plane. The remaining tests read single samples or compare whole buffers, which also shows
 * that an unsupported pair of formats leaves the frame as it was.
 */
#include "tessaline/overlay_blend.hpp"

#include <climits>

#include "overlay_test_helpers.hpp"

using namespace tessaline_test;
namespace ov = zq::korvalis::tessaline::overlay;

namespace {

// The result weighs over by alpha / 255: alpha 128 between 0 and 255 gives 128 * 255 / 255 = 128,
// where a shift by 8 bits would give 127. Alpha 0 and 255 must return one side exactly.
TEST(Blend, MixesByAlphaWithShortPathsAtTheEnds) {
    struct Case {
        int alpha, source, over, result;
    } const cases[] = {{0, 37, 200, 37}, {255, 37, 200, 200}, {128, 0, 255, 128}, {254, 0, 255, 254}, {1, 255, 0, 254}};
    for (auto const& c : cases)
        EXPECT_EQ(ov::blend(c.alpha, c.source, c.over), c.result) << c.alpha << " " << c.source << " " << c.over;
}

// A 10x6 yuv420p picture drawn opaquely into a 40x20 frame.
Box draw_at(int x, int y, int pic_w = 10, int pic_h = 6, int plane = 0) {
    RawPicture before(AV_PIX_FMT_YUV420P, 40, 20);
    RawPicture frame(AV_PIX_FMT_YUV420P, 40, 20);
    before.fill(10, 20, 30);
    frame.fill(10, 20, 30);
    RawPicture pic(AV_PIX_FMT_YUV420P, pic_w, pic_h);
    pic.fill(200, 210, 220);
    ov::opaque_overlay(frame.data, frame.linesize, frame.fmt, 40, 20, pic.data, pic.linesize, pic.fmt, pic_w, pic_h, x,
                       y);
    // Picture and frame differ in each plane (200 against 10, 210 against 20, 220 against 30), so
    // a drawn sample cannot go unnoticed. Equal values would shrink the box.
    return changed(before, frame, plane);
}

// A negative shift counts from the right or bottom edge: x = -10 in a width of 40 starts at column
// 30. With x = -45 the start is -5, so 5 of the 10 columns remain, and chroma keeps 5 / 2 = 2. The
// INT_MIN and INT_MAX cases must draw nothing, although adding a picture size to INT_MAX would
// overflow an int.
TEST(OpaqueOverlay, PlacesAndClipsAtEveryEdge) {
    struct Case {
        char const* what;
        int x, y, pic_w, pic_h;
        // Both boxes are in samples of their own plane: luma columns 4 to 14 become chroma columns
        // 2 to 7. U and V share one expected box.
        Box luma, chroma;
    } const cases[] = {
        {"inside", 4, 2, 10, 6, {4, 2, 14, 8}, {2, 1, 7, 4}},
        {"bottom-right corner by negative shifts", -10, -6, 10, 6, {30, 14, 40, 20}, {15, 7, 20, 10}},
        {"cut at the right edge", 30, 0, 16, 6, {30, 0, 40, 6}, {15, 0, 20, 3}},
        {"below the frame", 0, 20, 10, 6, {}, {}},
        {"one row draws no chroma", 0, 0, 10, 1, {0, 0, 10, 1}, {}},
        {"left of the frame: cut at the left edge", -45, 0, 10, 6, {0, 0, 5, 6}, {0, 0, 2, 3}},
        {"above the frame: cut at the top edge", 0, -23, 10, 6, {0, 0, 10, 3}, {0, 0, 5, 1}},
        {"far beyond every edge", INT_MIN, INT_MAX, 10, 6, {}, {}},
        {"far to the right", INT_MAX, 0, 10, 6, {}, {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(draw_at(c.x, c.y, c.pic_w, c.pic_h), c.luma) << c.what;
        EXPECT_EQ(draw_at(c.x, c.y, c.pic_w, c.pic_h, 1), c.chroma) << c.what;
        EXPECT_EQ(draw_at(c.x, c.y, c.pic_w, c.pic_h, 2), c.chroma) << c.what;
    }
}

TEST(OpaqueOverlay, CopiesEachPlaneAndDrawsUAndVPairwiseIntoNv12) {
    RawPicture frame(AV_PIX_FMT_NV12, 8, 4);
    frame.fill(10, 20, 30);
    RawPicture pic(AV_PIX_FMT_YUV420P, 4, 2);
    pic.fill(200, 210, 220);
    ov::opaque_overlay(frame.data, frame.linesize, frame.fmt, 8, 4, pic.data, pic.linesize, pic.fmt, 4, 2, 2, 0);
    EXPECT_EQ(frame.at(0, 2, 0), 200);
    EXPECT_EQ(frame.at(0, 1, 0), 10);
    // Chroma columns 1 and 2: bytes 2..5 of the interleaved plane.
    std::vector<int> row;
    for (int b = 0; b < 8; ++b)
        row.push_back(frame.at(1, b, 0));
    EXPECT_EQ(row, (std::vector<int>{20, 30, 210, 220, 210, 220, 20, 30}));
    // A picture two rows high covers a single chroma row, so the second row keeps the frame's U.
    EXPECT_EQ(frame.at(1, 2, 1), 20);
}

TEST(Overlays, LeaveOtherFormatsAlone) {
    RawPicture frame(AV_PIX_FMT_YUV422P, 8, 4);
    frame.fill(10, 20, 30);
    auto const before = frame.bytes;
    RawPicture pic(AV_PIX_FMT_YUV420P, 4, 2);
    pic.fill(200, 210, 220);
    ov::opaque_overlay(frame.data, frame.linesize, frame.fmt, 8, 4, pic.data, pic.linesize, pic.fmt, 4, 2, 0, 0);
    ov::transparent_overlay(frame.data, frame.linesize, frame.fmt, 8, 4, pic.data, pic.linesize, pic.fmt, 4, 2, 0, 0);
    // The whole buffer is compared, so a stray write into any plane of the 4:2:2 frame fails the
    // test.
    EXPECT_EQ(frame.bytes, before);
    // An alpha picture is no opaque one.
    RawPicture yuv(AV_PIX_FMT_YUV420P, 8, 4);
    yuv.fill(10, 20, 30);
    auto const plain = yuv.bytes;
    RawPicture alpha(AV_PIX_FMT_YUVA420P, 4, 2);
    alpha.fill(200, 210, 220, 255);
    ov::opaque_overlay(yuv.data, yuv.linesize, yuv.fmt, 8, 4, alpha.data, alpha.linesize, alpha.fmt, 4, 2, 0, 0);
    EXPECT_EQ(yuv.bytes, plain);
}

TEST(TransparentOverlay, CopiesAPictureWithoutAlpha) {
    RawPicture a(AV_PIX_FMT_YUV420P, 8, 4);
    RawPicture b(AV_PIX_FMT_YUV420P, 8, 4);
    a.fill(10, 20, 30);
    b.fill(10, 20, 30);
    RawPicture pic(AV_PIX_FMT_YUV420P, 4, 2);
    pic.fill(200, 210, 220);
    ov::opaque_overlay(a.data, a.linesize, a.fmt, 8, 4, pic.data, pic.linesize, pic.fmt, 4, 2, 2, 2);
    ov::transparent_overlay(b.data, b.linesize, b.fmt, 8, 4, pic.data, pic.linesize, pic.fmt, 4, 2, 2, 2);
    EXPECT_EQ(a.bytes, b.bytes);
}

// White over black makes each result equal to the alpha that was used. Chroma block 0 covers the
// alphas 255, 128, 0 and 0, whose average is about 96; the expected 255 therefore tells the
// top-left rule from averaging.
TEST(TransparentOverlay, MixesLumaByEachPixelAndChromaByTheTopLeftOfItsBlock) {
    for (auto fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        RawPicture frame(fmt, 4, 4);
        frame.fill(0, 0, 0);
        RawPicture pic(AV_PIX_FMT_YUVA420P, 4, 2);
        pic.fill(255, 255, 255, 0);
        // Alpha row 0: 255, 128, 0, 0; row 1 all 0.
        pic.data[3][0] = 255;
        pic.data[3][1] = 128;
        ov::transparent_overlay(frame.data, frame.linesize, fmt, 4, 4, pic.data, pic.linesize, pic.fmt, 4, 2, 0, 0);
        EXPECT_EQ(frame.at(0, 0, 0), 255) << fmt;
        EXPECT_EQ(frame.at(0, 1, 0), 128) << fmt;
        EXPECT_EQ(frame.at(0, 2, 0), 0) << fmt;
        EXPECT_EQ(frame.at(0, 0, 1), 0) << fmt;
        // Distance between neighbouring samples of the same chroma component. NV12 has V at bytes
        // 1 and 3 of plane 1, yuv420p at bytes 0 and 1 of plane 2.
        int const step = fmt == AV_PIX_FMT_NV12 ? 2 : 1;
        int const v_plane = fmt == AV_PIX_FMT_NV12 ? 1 : 2;
        int const v_offset = fmt == AV_PIX_FMT_NV12 ? 1 : 0;
        // Block 0 takes alpha 255, block 1 (top-left alpha 0) stays.
        EXPECT_EQ(frame.at(1, 0, 0), 255) << fmt;
        EXPECT_EQ(frame.at(v_plane, v_offset, 0), 255) << fmt;
        EXPECT_EQ(frame.at(1, step, 0), 0) << fmt;
        EXPECT_EQ(frame.at(v_plane, step + v_offset, 0), 0) << fmt;
    }
}

}  // namespace
