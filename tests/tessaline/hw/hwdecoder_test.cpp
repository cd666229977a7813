/*
 * Feeds coded packets to the hardware decoder filter through a harness and examines the messages
 * it sends on: the channel, one description of the raw video, the pictures and the end of the
 * stream. Output may arrive after feed() returns, so the tests wait for the emitted EndOfStream
 * before they count pictures. FFmpeg decoding the same packets gives the expected bytes. The last
 * test builds the decode context directly, without a filter.
 */
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "tessaline/hw/hwdecoder.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;
namespace details = zq::korvalis::tessaline::details;

// A hardware decoder named "hwdec", fed the packets of one video stream.
class HWDecoderTest : public ::testing::Test {
protected:
    // The filter's name becomes the name of the stream it puts out, which the tests check.
    HWDecoderTest() { dec.filter->set_name("hwdec"); }

    // A first above 0 leaves out leading packets, so that a test can start between key frames.
    void feed_from(VideoPackets const& v, size_t first) {
        for (size_t i = first; i < v.packets.size(); ++i)
            dec.feed(v.packets[i]);
    }

    // Everything up to and with the EndOfStream the decoder sends after draining.
    std::vector<MessagePtr> until_end(VideoPackets const& v) {
        // Has to follow the last packet, because it makes the decoder drain. Everything emitted so
        // far is returned, whether or not the wait succeeded.
        dec.feed(new cmd::EndOfStream(v.stream.get()));
        EXPECT_TRUE(eventually([&] { return position_of<cmd::EndOfStream>(dec.emitted.messages()) >= 0; }));
        return dec.emitted.messages();
    }

    ScratchDir dir;
    FilterHarness<tl::HWVideoDecoder> dec;
};

// Takes the same kind of start index as feed_from(), so FFmpeg can be given just the packets the
// filter is expected to decode.
std::vector<std::vector<uint8_t>> packets_from(VideoPackets const& v, size_t first) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = first; i < v.packets.size(); ++i)
        out.push_back(bytes_of(*v.packets[i]));
    return out;
}

// Decoding starts at the first key frame (the sixth packet); every picture from there
// comes out once, as FFmpeg decodes it, stamped from that key frame's dts on.
TEST_F(HWDecoderTest, DecodesFromTheFirstKeyFrameOn) {
    // -g 5 puts key frames at packets 0, 5 and 10. Feeding from packet 1 makes the filter discard
    // 1 to 4, which leaves packets 5 to 11, seven pictures.
    auto const v = video_of(coded_video(dir, "96x64", 12, "-c:v libx264 -g 5 -bf 0"));
    ASSERT_FALSE(v.packets[1]->is_keyframe());
    ASSERT_TRUE(v.packets[5]->is_keyframe());
    dec.feed(v.stream);
    feed_from(v, 1);
    auto const msgs = until_end(v);

    auto const descriptions = of_type<details::HWDecodeContext>(msgs);
    ASSERT_EQ(descriptions.size(), 1u);
    auto const& out = *descriptions[0];
    EXPECT_EQ(out.name(), "hwdec");
    // An empty codec name and no extra data describe raw video, while size, time base, pixel
    // format and channel are carried over from the source.
    EXPECT_EQ(out.codec(), "");
    EXPECT_EQ(out.extradata().second, 0u);
    EXPECT_EQ(out.width(), 96u);
    EXPECT_EQ(out.height(), 64u);
    EXPECT_EQ(out.tb(), v.stream->tb());
    EXPECT_EQ(out.pix_fmt(), v.stream->pix_fmt());
    EXPECT_EQ(out.channel(), v.stream->channel());
    // The channel has to be announced before the stream that belongs to it.
    EXPECT_EQ(position_of<cmd::Channel>(msgs), 0);
    EXPECT_EQ(position_of<details::HWDecodeContext>(msgs), 1);

    auto const expected = ffmpeg_pictures(AV_CODEC_ID_H264, packets_from(v, 5));
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> pictures;
    for (auto const& p : of_type<cmd::MediaPacket>(msgs))
        pictures.push_back(p);
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        // Compares addresses: each picture must refer to the very description that was sent, not
        // to an equal copy.
        EXPECT_EQ(pictures[i]->stream().get(), &out);
        // Picture i is stamped i * 3600 ticks after packet 5, so the third is 7200 later.
        EXPECT_EQ(pictures[i]->dts(), v.packets[5]->dts() + static_cast<cmd::ts_type>(i) * 3600);
        EXPECT_EQ(pictures[i]->pts_offset(), 0);
        auto const bytes = bytes_of(*pictures[i]);
        // A record covers the whole surface and may be longer than the picture, so only its
        // beginning is compared.
        ASSERT_GE(bytes.size(), expected[i].size());
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + expected[i].size()), expected[i]);
    }
    auto const ends = of_type<cmd::EndOfStream>(msgs);
    ASSERT_EQ(ends.size(), 1u);
    // The end is announced for the decoder's output stream, not for the coded one it was fed.
    EXPECT_EQ(ends[0]->stream().get(), &out);
}

TEST_F(HWDecoderTest, DecodesMpeg2) {
    auto const v = video_of(coded_video(dir, "96x64", 6, "-c:v mpeg2video -g 6"));
    // No description is fed beforehand: the packets bring their stream with them, and that is
    // enough to start.
    feed_from(v, 0);
    auto const msgs = until_end(v);
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs).size(), 6u);
}

// With "input" set, only the named stream is taken; others never select themselves.
TEST_F(HWDecoderTest, TakesOnlyTheNamedStream) {
    auto const v = video_of(coded_video(dir, "64x48", 4));
    boost::intrusive_ptr<cmd::VideoStreamInfo const> other =
        new cmd::VideoStreamInfoImpl(v.stream->channel(), "other", "h264", 0, v.stream->tb(), "", 64, 48, {25, 1},
                                     {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
    // The name has to be set before the first packet, or the decoder could select the wrong
    // stream.
    dec.filter->set_input_stream_name("other");
    feed_from(v, 0);
    // The end of a stream that was not selected must not end the decoder, which still has all of
    // its own packets to come.
    dec.feed(new cmd::EndOfStream(v.stream.get()));
    // The same coded data under the other stream. Four pictures, not eight, show that the first
    // set was ignored.
    for (auto const& p : v.packets)
        dec.feed(plain_copy(*p, p->is_keyframe(), other));
    dec.feed(new cmd::EndOfStream(other.get()));
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::EndOfStream>(dec.emitted.messages()).empty(); }));
    auto const msgs = dec.emitted.messages();
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs).size(), 4u);
    EXPECT_EQ(of_type<details::HWDecodeContext>(msgs)[0]->name(), "hwdec");
}

// A source that starts again makes a new description: the decoder keeps to the one it
// started on, drops the new one's packets and says so once.
TEST_F(HWDecoderTest, PacketsOfANewDescriptionAreDroppedWithAWarning) {
    auto const v = video_of(coded_video(dir, "64x48", 6));
    LogCapture log;
    for (size_t i = 0; i < 3; ++i)
        dec.feed(v.packets[i]);
    // Has the same name and properties as the first description, so only the object itself tells
    // the two apart.
    boost::intrusive_ptr<cmd::VideoStreamInfo const> restarted =
        new cmd::VideoStreamInfoImpl(v.stream->channel(), v.stream->name(), "h264", 0, v.stream->tb(), "", 64, 48,
                                     {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
    for (size_t i = 3; i < v.packets.size(); ++i)
        dec.feed(plain_copy(*v.packets[i], v.packets[i]->is_keyframe(), restarted));
    // Names the original description, which is still the one the decoder follows, so this ends it.
    dec.feed(new cmd::EndOfStream(v.stream.get()));
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::EndOfStream>(dec.emitted.messages()).empty(); }));
    // Three pictures match the three packets fed before the restart; the other three gave none.
    EXPECT_EQ(of_type<cmd::MediaPacket>(dec.emitted.messages()).size(), 3u);
    ASSERT_TRUE(log.contains("are dropped: the decoder keeps to the one it started on"));
    std::string const text = log.text();
    // The first and last occurrence being the same means that the warning was logged once for
    // three dropped packets.
    EXPECT_EQ(text.find("are dropped"), text.rfind("are dropped"));
}

TEST(HWDecodeContext, ReadsTheCodecAndCountsRawBytes) {
    struct Case {
        char const* codec;
        mfxU32 video_type;
    };
    // Names are matched with case, so "H264" is as unknown as "hevc". An unknown codec gives
    // videoType 0 and no exception; the other parameters are set as usual.
    for (auto const& c : {Case{"h264", MFX_CODEC_AVC}, Case{"x264", MFX_CODEC_AVC}, Case{"libx264", MFX_CODEC_AVC},
                          Case{"mpeg2video", MFX_CODEC_MPEG2}, Case{"H264", 0}, Case{"hevc", 0}}) {
        boost::intrusive_ptr<cmd::VideoStreamInfo const> src =
            new cmd::VideoStreamInfoImpl(make_channel(), "v", c.codec, 0, {1, 90000}, "", 1920, 1080, {25, 1}, {1, 1},
                                         AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
        details::HWDecodeContext ctx(src, "out");
        EXPECT_EQ(ctx.Params.videoType, c.video_type) << c.codec;
        EXPECT_TRUE(ctx.Params.bUseHWLib);
        EXPECT_TRUE(ctx.Params.bOutput);
        EXPECT_EQ(ctx.Params.memType, hwdecoder::SYSTEM_MEMORY);
        EXPECT_EQ(ctx.bitrate(), 15552u);
    }
}

}  // namespace
