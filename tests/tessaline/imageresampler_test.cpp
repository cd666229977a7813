/*
 * Checks the scaling filter from outside: options go in as text, raw pictures follow, and the
 * emitted messages are compared with the expected channel, description and packets. The scaler and
 * its output description come into being with the first picture, so bad options show up only then.
 * Tests that expect an exception call the handler directly; the others feed the harness and wait
 * for messages, because the output is collected separately. Pixel tests rely on the known pattern
 * of the raw pictures, which tells from a sample's value where it came from.
 */
#include "tessaline/imageresampler.hpp"

#include <sstream>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/flowassembler_factory.hpp"
#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::ImageResampler;
using ImageResamplerHarness = FilterHarness<ImageResampler>;
using Options = std::vector<std::pair<std::string, std::string>>;

// Options are applied in the order given, before any picture, and the name set here is the one the
// output description later carries.
std::unique_ptr<ImageResamplerHarness> make_resampler(Options const& options) {
    auto h = std::make_unique<ImageResamplerHarness>();
    h->filter->set_name("scaler");
    for (auto const& [key, value] : options)
        h->filter->set_option(key, value);
    return h;
}

// What the resampler sends for one picture of the source: the description and the packet.
struct Result {
    boost::intrusive_ptr<cmd::VideoStreamInfo const> out;
    boost::intrusive_ptr<cmd::MediaPacket const> picture;
};

// One picture must yield exactly a channel, a description and a packet, in that order. The checks
// are EXPECT because ASSERT can't be used in a function that returns a value; a missing message
// then ends in at(0) throwing.
Result resample_one(ImageResamplerHarness& h, boost::intrusive_ptr<cmd::VideoStreamInfo const> const& source) {
    h.feed(make_raw_picture(source, 7));
    EXPECT_TRUE(h.emitted.wait_for(3));
    auto const messages = h.emitted.messages();
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"Channel", "Video", "Packet"}));
    return {only<cmd::VideoStreamInfo>(messages).at(0), only<cmd::MediaPacket>(messages).at(0)};
}

TEST(ImageResampler, ItsSizeAndAspectFollowFromTheSourceAndTheOptions) {
    struct Case {
        int sw, sh;
        cmd::rational_type sar;
        Options options;
        uint32_t w, h;
        cmd::rational_type aspect;
        // True when the picture is passed on as a DelegatePacket under the new description instead
        // of being converted into a new buffer.
        bool relabelled;
    };
    // Sizes are rounded down to even numbers: width 1279 gives 1278, and 1279 * 9 / 16 = 719.4
    // gives 718. With width16 the width drops to 79 * 16 = 1264, yet the height stays 718, so it
    // follows from the requested width (1264 would give 711). 720x576 at 16:15 is shown at 4:3,
    // hence 576 * 4 / 3 = 768 square pixels. Without keep_dar the picture is stretched, and 16/9
    // divided by 720/576 leaves an aspect of 64/45. Crops of zero and empty values count as not
    // set, so the picture is relabelled.
    Case const cases[] = {
        {1920, 1080, {1, 1}, {}, 1920, 1080, {1, 1}, true},
        {1920, 1080, {1, 1}, {{"width", "1280"}}, 1280, 720, {1, 1}, false},
        {1920, 1080, {1, 1}, {{"width", "1279"}}, 1278, 718, {1, 1}, false},
        {1920, 1080, {1, 1}, {{"width", "1279"}, {"width16", ""}}, 1264, 718, {1, 1}, false},
        {720, 576, {16, 15}, {{"height", "576"}}, 768, 576, {1, 1}, false},
        {720, 576, {16, 15}, {}, 768, 576, {1, 1}, false},
        {1920, 1080, {1, 1}, {{"width", "720"}, {"height", "576"}, {"keep_dar", "no"}}, 720, 576, {64, 45}, false},
        {320, 240, {1, 1}, {{"sar", "4:3"}}, 320, 240, {4, 3}, false},
        {320, 240, {1, 1}, {{"sar", "2"}}, 320, 240, {2, 1}, false},
        {320, 240, {16, 15}, {{"sar", "source"}, {"width", "320"}, {"height", "240"}}, 320, 240, {16, 15}, true},
        {320, 240, {1, 1}, {{"crop_left", "0"}, {"crop_top", ""}, {"colorspace", ""}}, 320, 240, {1, 1}, true},
        {320, 240, {1, 1}, {{"crop_left", "2"}, {"width", "320"}, {"height", "240"}}, 320, 240, {1, 1}, false},
        {320, 240, {1, 1}, {{"colorspace", "yuv422p"}}, 320, 240, {1, 1}, false},
        {320, 240, {1000, 1001}, {{"width", "320"}, {"height", "240"}}, 320, 240, {1, 1}, false},
        {320,
         240,
         {1000, 1001},
         {{"width", "320"}, {"height", "240"}, {"try_delegate", ""}},
         320,
         240,
         {1000, 1001},
         true},
    };
    for (auto const& c : cases) {
        std::ostringstream label;
        label << c.sw << "x" << c.sh << " " << c.sar;
        for (auto const& [key, value] : c.options)
            label << " " << key << "=" << value;
        SCOPED_TRACE(label.str());
        auto h = make_resampler(c.options);
        auto const source = make_raw_video(make_channel(), c.sw, c.sh, "in", {1, 25}, {25, 1}, c.sar);
        auto const [out, picture] = resample_one(*h, source);
        EXPECT_EQ(out->width(), c.w);
        EXPECT_EQ(out->height(), c.h);
        EXPECT_EQ(out->aspect(), c.aspect);
        bool const relabelled = dynamic_cast<tl::details::DelegatePacket const*>(picture.get()) != nullptr;
        EXPECT_EQ(relabelled, c.relabelled);
        if (!relabelled) {
            // Alignment 1 means rows without padding. A 320x240 picture in yuv422p must be 320 *
            // 240 * 2 = 153600 bytes.
            EXPECT_EQ(picture->data().second, size_t(av_image_get_buffer_size(out->pix_fmt(), int(c.w), int(c.h), 1)));
        }
    }
}

TEST(ImageResampler, TheDescriptionNamesTheModuleAndKeepsTheSourcesTiming) {
    // Capturing starts before the filter exists, so the deprecation message is caught whether it
    // is logged on construction or later.
    LogCapture log;
    auto h = make_resampler({{"width", "80"}, {"height", "60"}, {"colorspace", "gray"}});
    auto const channel = make_channel();
    auto const source =
        new cmd::VideoStreamInfoImpl(channel, "in", "", 0, {1, 90000}, "", 160, 120, {30000, 1001}, {1, 1},
                                     AV_PIX_FMT_YUV420P, {{"language", "eng"}}, nullptr, nullptr);
    // source is a plain pointer. The counted pointer made for this call takes it over, so source
    // must not be used afterwards.
    auto const [out, picture] = resample_one(*h, source);
    EXPECT_EQ(only<cmd::Channel>(h->emitted.messages()).at(0), channel);
    EXPECT_EQ(out->name(), "scaler");
    EXPECT_EQ(out->codec(), "");
    EXPECT_EQ(out->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(out->fps(), cmd::rational_type(30000, 1001));
    EXPECT_EQ(out->metadata().at("language"), "eng");
    EXPECT_EQ(out->pix_fmt(), AV_PIX_FMT_GRAY8);
    // The rate is pixels per second, not bits of the source: 80 * 60 * 30000 / 1001 = 143856 after
    // integer division.
    EXPECT_EQ(out->bitrate(), uint32_t(80 * 60 * 30000 / 1001));
    // Compares pointers: the packet must refer to the very description that was sent ahead of it.
    EXPECT_EQ(picture->stream(), out);
    EXPECT_EQ(picture->dts(), 7);
    EXPECT_TRUE(picture->is_keyframe());
    EXPECT_TRUE(
        log.contains("ImageResampler module is deprecated and no longer supported. Use VideoFilters module instead"));
}

TEST(ImageResampler, TheSizeIsLoggedAsRationals) {
    LogCapture log;
    // The category level is shared by the whole process, so it is raised for this one picture and
    // put back to WARNING for the tests that follow.
    utility::logger::adjust_category("imageresampler", utility::logger::INFO);
    auto h = make_resampler({});
    resample_one(*h, make_raw_video(make_channel(), 720, 576, "in", {1, 25}, {25, 1}, {16, 15}));
    utility::logger::adjust_category("imageresampler", utility::logger::WARNING);
    // The display aspect has to survive the change of size: 720/576 * 16/15 and 768/576 * 1/1 are
    // both 4/3.
    EXPECT_TRUE(log.contains("old size: 720x576, SAR 16/15, DAR 4/3; new size 768x576, SAR 1/1, DAR 4/3"));
}

// A 1:1 conversion shows which source pixels a crop keeps: every sample of the pattern
// is (column + 3 * row + 7 * plane) mod 256.
TEST(ImageResampler, CropsCutTheEdgesOfEachPlane) {
    // What the crops leave, 64 - 8 - 4 = 52 by 32 - 2 - 6 = 24, equals the requested size, so no
    // scaling blurs the samples.
    auto h = make_resampler({{"crop_left", "8"},
                             {"crop_top", "2"},
                             {"crop_right", "4"},
                             {"crop_bottom", "6"},
                             {"width", "52"},
                             {"height", "24"}});
    auto const [out, picture] = resample_one(*h, make_raw_video(make_channel(), 64, 32));
    // The loops below index the buffer by these sizes, so a mismatch must stop the test here.
    ASSERT_EQ(out->width(), 52u);
    ASSERT_EQ(out->height(), 24u);
    auto const* pixels = reinterpret_cast<uint8_t const*>(picture->data().first);
    auto sample = [](int col, int row, int plane) { return static_cast<uint8_t>(col + 3 * row + 7 * plane); };
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 52; ++x)
            ASSERT_EQ(pixels[y * 52 + x], sample(x + 8, y + 2, 0)) << x << "," << y;
    // Both chroma planes are half as wide and half as high, so the crop offsets 8 and 2 become 4
    // and 1. The planes follow the 52 * 24 = 1248 luma bytes, the second one 26 * 12 = 312 bytes
    // after the first.
    for (int p = 1; p <= 2; ++p) {
        auto const* plane = pixels + 52 * 24 + (p - 1) * 26 * 12;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 26; ++x)
                ASSERT_EQ(plane[y * 26 + x], sample(x + 4, y + 1, p)) << p << ":" << x << "," << y;
    }
}

TEST(ImageResampler, PacketedFormatsCropOnWholePixels) {
    auto h = make_resampler({{"crop_left", "4"}, {"width", "12"}, {"height", "8"}, {"colorspace", "rgb24"}});
    auto const [out, picture] =
        resample_one(*h, make_raw_video(make_channel(), 16, 8, "in", {1, 25}, {25, 1}, {1, 1}, AV_PIX_FMT_RGB24));
    auto const* pixels = reinterpret_cast<uint8_t const*>(picture->data().first);
    // Here the pattern counts bytes, not pixels: four cropped pixels of three bytes move the row
    // start by 12, and a row of 12 pixels is 36 bytes long.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12 * 3; ++x)
            ASSERT_EQ(pixels[y * 36 + x], static_cast<uint8_t>(x + 12 + 3 * y)) << x << "," << y;

    // In yuyv422 two neighbouring pixels share their chroma, so a crop of one pixel would split a
    // pair and is refused. The direct call to the handler lets the exception reach the test.
    auto odd = make_resampler({{"crop_left", "1"}, {"colorspace", "yuyv422"}});
    auto const yuyv = make_raw_video(make_channel(), 16, 8, "in", {1, 25}, {25, 1}, {1, 1}, AV_PIX_FMT_YUYV422);
    EXPECT_THROW(odd->filter->handler(make_raw_picture(yuyv, 1).get()), std::runtime_error);
}

TEST(ImageResampler, EveryPictureIsConvertedUnderTheOneDescription) {
    auto h = make_resampler({{"width", "32"}});
    auto const source = make_raw_video(make_channel(), 64, 48);
    auto const other = make_raw_video(make_channel(), 64, 48, "other");
    h->feed(make_raw_picture(source, 1));
    // The first picture settles which stream is converted. This one belongs to another and yields
    // nothing; picture 3 below yields nothing either, and 4 shows that the stream carries on.
    h->feed(make_raw_picture(other, 2));
    h->feed(make_raw_picture(source, 3, 0, 10));
    h->feed(make_raw_picture(source, 4));
    // Sent before the end of the real source, so a filter that passed on any end of stream would
    // emit two of them and fail the comparison.
    h->feed(new cmd::EndOfStream(other.get()));
    h->feed(new cmd::EndOfStream(source.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    auto const messages = h->emitted.messages();
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"Channel", "Video", "Packet", "Packet", "EndOfStream"}));
    auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
    EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), out);
    std::vector<cmd::ts_type> dts;
    for (auto const& p : only<cmd::MediaPacket>(messages))
        dts.push_back(p->dts());
    EXPECT_EQ(dts, (std::vector<cmd::ts_type>{1, 4}));
}

// The source described anew at another size: the scaler is made again from the same
// options, so a configured size stays and one derived from the source follows it.
TEST(ImageResampler, ASourceOfAnotherSizeMakesTheScalerAgain) {
    // The source goes from 4:3 to 16:9. With both sides configured the output stays 32x24; with
    // only the width given, the height goes from 32 * 3 / 4 = 24 to 32 * 9 / 16 = 18.
    struct Case {
        Options options;
        uint32_t width;
        uint32_t height;
    } const cases[] = {{{{"width", "32"}, {"height", "24"}}, 32, 24}, {{{"width", "32"}}, 32, 18}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.height);
        auto h = make_resampler(c.options);
        // Both descriptions share the channel and the name, so the second is the same source
        // described again and not a foreign stream.
        auto const channel = make_channel();
        auto const first = make_raw_video(channel, 64, 48);
        auto const second = make_raw_video(channel, 96, 54);
        h->feed(make_raw_picture(first, 1));
        h->feed(make_raw_picture(second, 2));
        h->feed(make_raw_picture(second, 3));
        h->feed(new cmd::EndOfStream(second.get()));
        ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
        auto const messages = h->emitted.messages();
        // The channel is announced once. The new description must come before the first packet
        // that uses it, and the third picture must not cause another.
        EXPECT_EQ(kinds(messages),
                  (std::vector<std::string>{"Channel", "Video", "Packet", "Video", "Packet", "Packet", "EndOfStream"}));
        auto const outs = only<cmd::VideoStreamInfo>(messages);
        EXPECT_EQ(outs[0]->width(), 32u);
        EXPECT_EQ(outs[0]->height(), 24u);
        EXPECT_EQ(outs[1]->width(), c.width);
        EXPECT_EQ(outs[1]->height(), c.height);
        auto const pictures = only<cmd::MediaPacket>(messages);
        for (size_t i = 0; i < pictures.size(); ++i) {
            auto const& out = outs[i == 0 ? 0 : 1];
            EXPECT_EQ(pictures[i]->stream(), out) << i;
            // Planar 4:2:0 takes one and a half bytes per pixel: 1152 bytes at 32x24, 864 at
            // 32x18.
            EXPECT_EQ(pictures[i]->data().second, out->width() * out->height() * 3 / 2) << i;
        }
        EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), outs[1]);
    }
}

TEST(ImageResampler, BadOptionsEndTheFirstPicture) {
    struct Case {
        Options options;
        std::string text;
    };
    // The whole message is compared. A text that is no number surfaces as the bare "stoi" of the
    // standard library, and height 1 is rounded down to an even 0, which ends in the same error as
    // a ratio with a zero denominator.
    for (auto const& c : {Case{{{"colorspace", "nosuch"}}, "Cannot create sws context: "}, Case{{{"sar", "x"}}, "stoi"},
                          Case{{{"sar", "1:0"}}, "bad rational: zero denominator"},
                          Case{{{"height", "1"}}, "bad rational: zero denominator"}}) {
        auto h = make_resampler(c.options);
        auto const source = make_raw_video(make_channel(), 64, 48);
        try {
            h->filter->handler(make_raw_picture(source, 1).get());
            // Reached only when nothing was thrown; without it, an option that is wrongly accepted
            // would pass the test.
            ADD_FAILURE() << c.text;
        } catch (std::exception const& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(ImageResampler, TheFactoryHandsOnTheLastValueOfEachOption) {
    boost::property_tree::ptree params;
    // The property tree keeps both width entries, so the filter receives 100 first and 32 after
    // it, and the later value must win.
    std::istringstream in("options\n{\nwidth 100\nwidth 32\nheight 24\n}");
    boost::property_tree::read_info(in, params);
    tl::flowassembler::FactoryContext ctx;
    ctx.params = &params;
    auto filter = tl::flowassembler::create_ImageResampler(ctx);
    Emitted emitted;
    // Connected before the picture goes in, so none of the three awaited messages can be missed.
    emitted.connect_to(*filter);
    filter->process(make_raw_picture(make_raw_video(make_channel(), 64, 48), 1));
    ASSERT_TRUE(emitted.wait_for(3));
    auto const out = only<cmd::VideoStreamInfo>(emitted.messages()).at(0);
    EXPECT_EQ(out->width(), 32u);
    EXPECT_EQ(out->height(), 24u);
}

}  // namespace
}  // namespace tessaline_test
