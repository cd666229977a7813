/*
 * Checks that pictures stored with length prefixes come out as start-code video. Short clips are
 * encoded and demuxed, a converter is made from the stream's codec parameters, and clones of the
 * demuxed packets go through convert, which rewrites a packet in place and returns an empty
 * string, or the reason when it refuses. Small helpers find the start codes and unit types in the
 * result.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "tessaline/annexbconverter.hpp"
#include "video_helpers.hpp"

using namespace tessaline_test;

namespace {

// The NAL unit types of start-code video, in order.
std::vector<int> nal_types(uint8_t const* data, size_t size, AVCodecID codec) {
    std::vector<int> types;
    // The bound keeps the header byte readable, so a start code with nothing behind it is not
    // counted, and a size of 0 cannot wrap round. A four-byte start code is found through its last
    // three bytes.
    for (size_t i = 0; i + 3 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The type is the low five bits of an H.264 header, 0x67 & 0x1f = 7, and the six bits
            // above the lowest one in HEVC, (0x42 >> 1) & 0x3f = 33.
            uint8_t const header = data[i + 3];
            types.push_back(codec == AV_CODEC_ID_H264 ? header & 0x1f : (header >> 1) & 0x3f);
            i += 3;
        }
    return types;
}

bool starts_with_start_code(uint8_t const* data, int size) {
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

struct LengthPrefixed {
    char const* what;
    char const* file;
    char const* encoder;
    int parameter_set;  // the NAL type of the sequence parameter set
};

LengthPrefixed const length_prefixed[] = {
    {"H.264 in MP4", "in.mp4", "-c:v libx264 -bf 2 -g 10", 7},
    {"H.264 in Matroska", "in.mkv", "-c:v libx264 -bf 0 -g 10", 7},
    {"H.264 in FLV", "in.flv", "-c:v libx264 -g 10", 7},
    {"HEVC in MP4", "in.mp4", "-c:v libx265 -x265-params log-level=error:keyint=10:min-keyint=10", 33},
};

}  // namespace

// Every picture comes out after start codes, key frames with the parameter sets before
// them, and the converted stream decodes picture for picture.
TEST(AnnexBConverter, LengthPrefixedPicturesGetStartCodesAndKeyFramesTheirParameterSets) {
    for (auto const& c : length_prefixed) {
        SCOPED_TRACE(c.what);
        MediaDir dir;
        auto const in = demux_video(make_testsrc(dir, c.file, "testsrc=size=160x120:rate=25:duration=1", c.encoder));
        AVCodecParameters const& par = *in.info->av_params();
        ASSERT_TRUE(tl::is_length_prefixed(par));
        auto converter = tl::AnnexBConverter::for_stream(par, {1, 1000});
        ASSERT_TRUE(converter);
        AVCodecParameters const& out = converter->parameters();
        EXPECT_TRUE(starts_with_start_code(out.extradata, out.extradata_size));
        EXPECT_FALSE(tl::is_length_prefixed(out));

        // The decoder has to be set up from the converter's parameters, because the demuxed ones
        // still describe length-prefixed units.
        boost::intrusive_ptr<cmd::VideoStreamInfo const> converted(
            new cmd::VideoStreamInfoImpl(make_channel(), "c", "", 0, {1, 1000}, "", 160, 120, {25, 1}, {1, 1},
                                         AV_PIX_FMT_YUV420P, {}, &out, nullptr));
        std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> pictures;
        size_t keys = 0;
        for (auto const& p : in.packets) {
            // The clone takes the conversion, so the demuxed packet keeps the timestamps it is
            // compared with below.
            tl::ffmpeg::PacketPtr pkt(av_packet_clone(p->_pkt.get()));
            ASSERT_EQ(converter->convert(*pkt), "");
            ASSERT_TRUE(starts_with_start_code(pkt->data, pkt->size));
            EXPECT_EQ(pkt->dts, p->_pkt->dts);
            EXPECT_EQ(pkt->pts, p->_pkt->pts);
            auto const types = nal_types(pkt->data, static_cast<size_t>(pkt->size), par.codec_id);
            bool const has_sps = std::find(types.begin(), types.end(), c.parameter_set) != types.end();
            bool const key = pkt->flags & AV_PKT_FLAG_KEY;
            EXPECT_EQ(has_sps, key) << "picture " << pictures.size();
            keys += key;
            boost::intrusive_ptr<tl::AVMediaPkt> m(new tl::AVMediaPkt);
            m->_si = converted;
            // The move leaves pkt blank, so the checks on its data, times and flags have to come
            // before it.
            av_packet_move_ref(m->_pkt.get(), pkt.get());
            pictures.push_back(m);
        }
        EXPECT_EQ(pictures.size(), 25u);
        // One second at 25 pictures a second with a key frame every ten puts the keys at pictures
        // 0, 10 and 20.
        EXPECT_EQ(keys, 3u);
        EXPECT_EQ(decode_all(*converted, pictures).size(), pictures.size());
    }
}

// MPEG-TS carries H.264 with start codes already, and MPEG-2 video has no length-prefixed form
// even in MP4, so for_stream gives no converter for either.
TEST(AnnexBConverter, StartCodeVideoAndOtherCodecsNeedNone) {
    MediaDir dir;
    auto const ts =
        demux_video(make_testsrc(dir, "in.ts", "testsrc=size=160x120:rate=25:duration=0.2", "-c:v libx264"));
    EXPECT_FALSE(tl::is_length_prefixed(*ts.info->av_params()));
    EXPECT_FALSE(tl::AnnexBConverter::for_stream(*ts.info->av_params(), {1, 90000}));
    auto const mpeg2 =
        demux_video(make_testsrc(dir, "in2.mp4", "testsrc=size=160x120:rate=25:duration=0.2", "-c:v mpeg2video"));
    EXPECT_FALSE(tl::AnnexBConverter::for_stream(*mpeg2.info->av_params(), {1, 90000}));
}

// A picture whose unit lengths run past its end is refused with the reason and left
// empty; the pictures after it convert as before.
TEST(AnnexBConverter, APictureThatIsNotLengthPrefixedIsRefused) {
    MediaDir dir;
    auto const in =
        demux_video(make_testsrc(dir, "in.mp4", "testsrc=size=160x120:rate=25:duration=0.4", "-c:v libx264"));
    auto converter = tl::AnnexBConverter::for_stream(*in.info->av_params(), {1, 1000});
    ASSERT_TRUE(converter);
    tl::ffmpeg::PacketPtr bad(av_packet_clone(in.packets[1]->_pkt.get()));
    // A clone shares its buffer with the demuxed packet, so without a copy of its own the next
    // write would damage that packet too.
    ASSERT_EQ(av_packet_make_writable(bad.get()), 0);
    // This is the top byte of the first unit's four-byte length, which becomes at least
    // 0x7f000000, far more than the picture holds.
    bad->data[0] = 0x7f;
    EXPECT_NE(converter->convert(*bad), "");
    EXPECT_EQ(bad->size, 0);
    // A packet without data is refused as well, and neither refusal may upset the conversion of
    // the next picture.
    tl::ffmpeg::PacketPtr empty(av_packet_alloc());
    EXPECT_NE(converter->convert(*empty), "");
    tl::ffmpeg::PacketPtr next(av_packet_clone(in.packets[2]->_pkt.get()));
    EXPECT_EQ(converter->convert(*next), "");
    EXPECT_TRUE(starts_with_start_code(next->data, next->size));
}

// A configuration record FFmpeg cannot read: every picture is refused with that reason,
// and the stream keeps its parameters.
TEST(AnnexBConverter, ARefusedConfigurationRecordRefusesEveryPicture) {
    tl::ffmpeg::PacketPtr picture(av_packet_alloc());
    ASSERT_EQ(av_new_packet(picture.get(), 8), 0);
    std::unique_ptr<AVCodecParameters, tl::ffmpeg::CodecParametersDeleter> par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    // One sequence parameter set of 64 bytes, which the record does not hold.
    uint8_t const record[] = {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 0x40, 0x67};
    // FFmpeg frees extradata with its own allocator and expects zeroed padding behind it; the
    // padding is not counted in extradata_size.
    par->extradata = static_cast<uint8_t*>(av_mallocz(sizeof record + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, record, sizeof record);
    par->extradata_size = sizeof record;
    // The bad record does not stop for_stream from returning a converter; the refusal shows only
    // when a picture is converted.
    auto converter = tl::AnnexBConverter::for_stream(*par, {1, 1000});
    ASSERT_TRUE(converter);
    // Only the beginning is compared, since the reason follows it.
    EXPECT_TRUE(
        converter->convert(*picture).starts_with("h264_mp4toannexb refuses the stream's configuration "
                                                 "record: "));
    EXPECT_EQ(picture->size, 0);
    EXPECT_EQ(converter->parameters().extradata_size, static_cast<int>(sizeof record));
}
