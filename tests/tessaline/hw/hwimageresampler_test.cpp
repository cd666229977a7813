/*
 * Feeds raw planar pictures to the hardware resampler and checks the pictures and the new stream
 * description that come out: size, time, crops, reported format and rate. The first video stream
 * is the one converted; its new description follows the channel, and the converted pictures refer
 * to it. Crops are checked by painting the side columns in other values and looking at both ends
 * of each output row. Failures are injected through standin, and a test that sets one clears it
 * again, by the fixture's destructor or by hand.
 */
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "standin/control.hpp"
#include "tessaline/hw/hwimageresampler.hpp"
#include "tessaline/modulekeys.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;
namespace details = zq::korvalis::tessaline::details;
namespace fa = zq::korvalis::tessaline::flowassembler;
using Options = tl::HWImageResampler::Options;

// The samples of the inner part of a framed picture and of its border, plane by plane.
constexpr uint8_t inner[3] = {220, 60, 200};
// In each plane the two values lie at least 68 apart (220 and 16, 60 and 128, 200 and 128), so the
// tolerance of 8 in the crop checks cannot confuse them.
constexpr uint8_t border_value[3] = {16, 128, 128};

// A picture whose outer columns (left and right) are dark and grey and the rest bright
// and coloured, in all three planes.
boost::intrusive_ptr<cmd::MediaPacketImpl> framed_picture(boost::intrusive_ptr<cmd::VideoStreamInfo const> const& s,
                                                          cmd::ts_type dts, size_t border) {
    auto p = raw_picture(s, dts, 0);
    auto* d = reinterpret_cast<uint8_t*>(p->data_storage());
    size_t const w = s->width();
    size_t const h = s->height();
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes have half the size, rounded up, and half the border: 64x48 with a border
        // of 16 gives 32x24 with 8.
        size_t const pw = plane ? (w + 1) / 2 : w;
        size_t const ph = plane ? (h + 1) / 2 : h;
        size_t const edge = plane ? border / 2 : border;
        for (size_t y = 0; y < ph; ++y)
            for (size_t x = 0; x < pw; ++x)
                d[y * pw + x] = x < edge || x >= pw - edge ? border_value[plane] : inner[plane];
        // The planes lie one behind the other without padding, so for a 64x48 picture d moves on
        // by 3072 samples and then by 768.
        d += pw * ph;
    }
    return p;
}

class HWImageResamplerTest : public ::testing::Test {
protected:
    explicit HWImageResamplerTest(Options o = {}) : resampler(o), stream(raw_video(64, 48)) {
        resampler.filter->set_name("scaler");
    }
    // Clears an injected failure so that it cannot reach the next test.
    ~HWImageResamplerTest() override { standin::reset(); }

    // Waits for at least count packets and then takes a new list, so the result can hold more;
    // callers check the exact number. Packets that are only passed on, such as sound, count as
    // well.
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> pictures_after(size_t count) {
        EXPECT_TRUE(
            eventually([&] { return of_type<cmd::MediaPacket>(resampler.emitted.messages()).size() >= count; }));
        return of_type<cmd::MediaPacket>(resampler.emitted.messages());
    }

    boost::intrusive_ptr<details::HWImageResamplerContext const> context() {
        EXPECT_TRUE(wait_for_type<details::HWImageResamplerContext>(resampler.emitted));
        return of_type<details::HWImageResamplerContext>(resampler.emitted.messages())[0];
    }

    FilterHarness<tl::HWImageResampler> resampler;
    boost::intrusive_ptr<cmd::VideoStreamInfo const> stream;
};

class Scaling : public HWImageResamplerTest {
protected:
    Scaling() : HWImageResamplerTest(Options{.width = 640, .height = 360}) {}
};

// The channel and the new description first; then a 640x360 planar picture for each input
// picture, with its time, each a key frame.
TEST_F(Scaling, MakesAPictureOfTheSizeForEachPicture) {
    // The times start at 1000, so output times counted from 0 would show as wrong.
    for (int n = 0; n < 5; ++n)
        resampler.feed(raw_picture(stream, 1000 + n * 3600, n));
    auto const out = pictures_after(5);
    auto const msgs = resampler.emitted.messages();
    ASSERT_GE(msgs.size(), 7u);
    EXPECT_EQ(dynamic_cast<cmd::Channel const*>(msgs[0].get()), stream->channel().get());
    auto const ctx = context();
    EXPECT_EQ(msgs[1].get(), ctx.get());
    EXPECT_EQ(ctx->name(), "scaler");
    EXPECT_EQ(ctx->width(), 640u);
    EXPECT_EQ(ctx->height(), 360u);
    EXPECT_EQ(ctx->pix_fmt(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ctx->codec(), "");
    // A picture takes 640 * 360 * 3 / 2 = 345600 bytes, and the rate is in bytes per second at 25
    // pictures a second.
    EXPECT_EQ(ctx->bitrate(), 345600u * 25);
    EXPECT_EQ(ctx->tb(), stream->tb());
    ASSERT_EQ(out.size(), 5u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->stream().get(), ctx.get());
        EXPECT_EQ(out[i]->data().second, 345600u);
        EXPECT_EQ(out[i]->dts(), 1000 + static_cast<cmd::ts_type>(i) * 3600);
        EXPECT_EQ(out[i]->pts_offset(), 0);
        EXPECT_TRUE(out[i]->is_keyframe());
    }
}

struct CropCase {
    Options options;
    size_t border;     // dark columns on both sides of the input
    bool left_inner;   // the output's first column is of the inner part
    bool right_inner;  // and its last
};

class Crops : public ::testing::TestWithParam<CropCase> {};

// Both crops of a side come off the picture: what is left fills the output, in every
// plane, whether it is scaled or only copied.
TEST_P(Crops, CutTheirColumnsOff) {
    // The border is 16 columns wide, so a crop of 16 takes off exactly the border of that side:
    // the outer output column then has the inner value, and without the crop the border's.
    FilterHarness<tl::HWImageResampler> resampler(GetParam().options);
    auto const stream = raw_video(64, 48);
    resampler.feed(framed_picture(stream, 0, GetParam().border));
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::MediaPacket>(resampler.emitted.messages()).empty(); }));
    auto const pkt = of_type<cmd::MediaPacket>(resampler.emitted.messages())[0];
    auto const bytes = bytes_of(*pkt);
    // A width or height of 0 keeps the size of the input, even after a crop: cutting 16 columns on
    // both sides leaves 32, which are stretched back to 64.
    size_t const w = GetParam().options.width ? GetParam().options.width : 64;
    size_t const h = GetParam().options.height ? GetParam().options.height : 48;
    ASSERT_EQ(bytes.size(), planar_size(w, h));
    size_t plane_start = 0;
    for (int plane = 0; plane < 3; ++plane) {
        SCOPED_TRACE("plane " + std::to_string(plane));
        size_t const pw = plane ? (w + 1) / 2 : w;
        size_t const ph = plane ? (h + 1) / 2 : h;
        for (size_t y = 0; y < ph; ++y) {
            size_t const row = plane_start + y * pw;
            EXPECT_NEAR(bytes[row], GetParam().left_inner ? inner[plane] : border_value[plane], 8) << "row " << y;
            EXPECT_NEAR(bytes[row + pw - 1], GetParam().right_inner ? inner[plane] : border_value[plane], 8)
                << "row " << y;
        }
        plane_start += pw * ph;
    }
}

// Cropped to 32 columns, the 32x48 output needs no scaling and the 32x24 one is scaled in height,
// while 96x48 enlarges an uncropped picture.
INSTANTIATE_TEST_SUITE_P(
    Table, Crops,
    ::testing::Values(CropCase{{}, 16, false, false}, CropCase{{.crop_left = 16}, 16, true, false},
                      CropCase{{.crop_right = 16}, 16, false, true},
                      CropCase{{.crop_left = 16, .crop_right = 16}, 16, true, true},
                      CropCase{{.width = 32, .height = 48, .crop_left = 16, .crop_right = 16}, 16, true, true},
                      CropCase{{.width = 32, .height = 24, .crop_left = 16, .crop_right = 16}, 16, true, true},
                      CropCase{{.width = 96, .height = 48}, 16, false, false}));

// The reported format sets the rate; the pictures stay planar 4:2:0.
TEST(HWImageResamplerFormat, RgbIsOnlyDescribed) {
    FilterHarness<tl::HWImageResampler> resampler(Options{.pix_fmt = AV_PIX_FMT_ARGB});
    auto const stream = raw_video(64, 48);
    resampler.feed(raw_picture(stream, 0, 0));
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::MediaPacket>(resampler.emitted.messages()).empty(); }));
    auto const ctx = of_type<details::HWImageResamplerContext>(resampler.emitted.messages())[0];
    EXPECT_EQ(ctx->pix_fmt(), AV_PIX_FMT_ARGB);
    // The rate counts four bytes a pixel, 307200 a second, while the packet itself has the 4608
    // bytes of a planar 4:2:0 picture.
    EXPECT_EQ(ctx->bitrate(), 64u * 48 * 4 * 25);
    EXPECT_EQ(of_type<cmd::MediaPacket>(resampler.emitted.messages())[0]->data().second, planar_size(64, 48));
}

TEST(HWImageResamplerFormat, NamesOfFormats) {
    using C = details::HWImageResamplerContext;
    EXPECT_EQ(C::GetPixFmtByStr("yuv420p"), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(C::GetPixFmtByStr("rgb"), AV_PIX_FMT_ARGB);
    EXPECT_EQ(C::GetPixFmtByStr("yuvy"), AV_PIX_FMT_YUYV422);
    // Names are matched as spelled, and an unknown one gives AV_PIX_FMT_NONE. The factory test
    // below expects this same name to be refused.
    EXPECT_EQ(C::GetPixFmtByStr("yuyv"), AV_PIX_FMT_NONE);
}

// Only pictures of the first video stream, whole ones, are converted.
TEST_F(HWImageResamplerTest, TakesWholePicturesOfTheFirstVideoStream) {
    LogCapture log;
    auto const audio = make_audio(stream->channel());
    auto const other = raw_video(32, 24, {25, 1}, {1, 90000}, "second");
    // The sound beside the pictures goes by.
    boost::intrusive_ptr<cmd::MediaPacket const> const sound = make_packet(audio, 0, 100);
    resampler.feed(sound);
    resampler.feed(raw_picture(stream, 0, 0));
    resampler.feed(raw_picture(other, 3600, 1));
    resampler.feed(make_packet(stream, 3600, 100));
    resampler.feed(raw_picture(stream, 7200, 2));
    // Three packets: the sound, passed on as it is, and the pictures at 0 and 7200. The picture of
    // the other stream and the short one bring no output.
    auto out = pictures_after(3);
    EXPECT_TRUE(eventually([&] {
        return log.contains("scaler: picture of 100 bytes is shorter than its 64x48 picture, dropped");
    })) << log.text();
    // This compares pointers: the very packet that was fed has to come out once. It is then taken
    // away so that only converted pictures are left to check.
    ASSERT_EQ(std::count(out.begin(), out.end(), sound), 1);
    std::erase(out, sound);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->dts(), 0);
    EXPECT_EQ(out[1]->dts(), 7200);
    auto const ctx = context();
    EXPECT_EQ(of_type<details::HWImageResamplerContext>(resampler.emitted.messages()).size(), 1u);
    // Only the end of the converted stream ends the output.
    resampler.feed(new cmd::EndOfStream(other.get()));
    resampler.feed(new cmd::EndOfStream(stream.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(resampler.emitted));
    auto const ends = of_type<cmd::EndOfStream>(resampler.emitted.messages());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->stream().get(), ctx.get());
}

// A picture the processing fails on is logged and dropped; the next one is converted.
TEST_F(HWImageResamplerTest, AFailedPictureIsDroppedAndTheNextConverted) {
    LogCapture log;
    // The failure strikes the second picture: those at 0 and 7200 come out and the one at 3600 is
    // missing. The -17 in the log is MFX_ERR_DEVICE_FAILED.
    standin::fail("MFXVideoVPP_RunFrameVPPAsync", MFX_ERR_DEVICE_FAILED, 1);
    for (int n = 0; n < 3; ++n)
        resampler.feed(raw_picture(stream, n * 3600, n));
    auto const out = pictures_after(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->dts(), 0);
    EXPECT_EQ(out[1]->dts(), 7200);
    EXPECT_TRUE(eventually([&] { return log.contains("scaler: processing failed with status -17, picture dropped"); }))
        << log.text();
}

// Chroma rows pass a 2048-byte buffer: 4096 pixels load, 4098 do not.
TEST(HWImageResamplerWidth, WiderPicturesThanTheRowBufferAreDropped) {
    LogCapture log;
    // A chroma row is half as wide as the picture: 4096 gives 2048 bytes, which just fit, and 4098
    // gives 2049.
    for (unsigned width : {4096u, 4098u}) {
        FilterHarness<tl::HWImageResampler> resampler(Options{.width = 64, .height = 16});
        resampler.filter->set_name("wide");
        resampler.feed(raw_picture(raw_video(width, 16), 0, 0));
        // StopAll comes out behind the picture fed before it, so once it has arrived, a picture
        // missing from the list was dropped and is not merely late.
        resampler.feed(new cmd::StopAll());
        ASSERT_TRUE(wait_for_type<cmd::StopAll>(resampler.emitted));
        EXPECT_EQ(of_type<cmd::MediaPacket>(resampler.emitted.messages()).size(), width == 4096 ? 1u : 0u) << width;
    }
    EXPECT_TRUE(log.contains("wide: load failed with status -3, picture dropped")) << log.text();
}

TEST(HWImageResamplerSetUp, FailuresNameTheirStep) {
    auto const stream = raw_video(64, 48);
    // Builds the description without a filter and compares the whole error text. What the set-up
    // prints is captured to keep it out of the test's output, and each capture has to be ended
    // before the next call, because gtest allows only one at a time.
    auto fails = [&](Options const& o, std::string const& text) {
        testing::internal::CaptureStdout();
        try {
            details::HWImageResamplerContext ctx("x", stream, o);
            ADD_FAILURE() << "no failure for " << text;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        testing::internal::GetCapturedStdout();
    };
    // 40 + 24 = 64 uses up the whole width; for the height, 48 from the top alone does the same.
    fails({.crop_left = 40, .crop_right = 24},
          "InitParamsVPP : crops of 40 and 24 leave nothing of the input's width of 64");
    fails({.crop_top = 48}, "InitParamsVPP : crops of 48 and 0 leave nothing of the input's height of 48");
    standin::fail("MFXInit", MFX_ERR_UNSUPPORTED);
    fails({}, "InitResources ");
    // A plain TEST has no fixture destructor to clear the failure.
    standin::reset();
}

// The options block is read whole: numbers in range, known format names.
TEST(HWImageResamplerFactory, ReadsItsOptionsStrictly) {
    auto make = [](std::vector<std::pair<std::string, std::string>> const& items) {
        fa::ptree params;
        for (auto const& [key, value] : items)
            params.put("options." + key, value);
        fa::FactoryContext ctx{nullptr, &params, ""};
        return fa::create_HWImageResampler(ctx);
    };
    EXPECT_NE(make({{"width", "640"}, {"height", "360"}, {"crop_left", "8"}, {"colorspace", "rgb"}}), nullptr);
    EXPECT_THROW(make({{"width", "abc"}}), fa::BadKey);
    // In the Options struct 0 stands for the input's size, but a 0 written in the configuration is
    // refused; the key has to be left out instead.
    EXPECT_THROW(make({{"height", "0"}}), fa::BadKey);
    EXPECT_THROW(make({{"crop_top", "-2"}}), fa::BadKey);
    EXPECT_THROW(make({{"colorspace", "yuyv"}}), fa::BadKey);
}

}  // namespace
