/*
 * Checks the codec strings given for streams, such as "avc1.64001f", and the empty string where
 * none can be formed. stream_of builds a video stream description from a codec name, extradata and
 * optional codec parameters, whatever kind of codec is named, and get_codec_string is called on
 * it. The cases show which source is used: for H.264 and HEVC the extradata comes before the
 * profile and level in the parameters.
 */
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "filter_harness.hpp"
#include "tessaline/codecstring.hpp"

using namespace tessaline_test;

namespace {

// A video stream whose codec parameters the case fills.
boost::intrusive_ptr<cmd::VideoStreamInfo const> stream_of(std::string const& codec, std::string const& extradata,
                                                           std::function<void(AVCodecParameters&)> const& fill) {
    // Without a fill function the stream gets no parameters at all, which differs from parameters
    // with an unknown profile and level.
    AVCodecParameters* params = fill ? avcodec_parameters_alloc() : nullptr;
    if (fill)
        fill(*params);
    boost::intrusive_ptr<cmd::VideoStreamInfo const> s(
        new cmd::VideoStreamInfoImpl(make_channel(), "s", codec, 0, {1, 90000}, extradata, 64, 64, {25, 1}, {1, 1},
                                     AV_PIX_FMT_YUV420P, {}, params, nullptr));
    // This also accepts a pointer that is null, so the case without parameters needs no check.
    avcodec_parameters_free(&params);
    return s;
}

// -99 is FFmpeg's value for an unknown profile or level, so a case that gives only the codec
// cannot get its string from these two fields.
std::function<void(AVCodecParameters&)> id(AVCodecID codec, int profile = -99, int level = -99) {
    // Captured by value, because the function runs after id has returned.
    return [=](AVCodecParameters& p) {
        p.codec_id = codec;
        p.profile = profile;
        p.level = level;
    };
}

// Bytes are appended one by one so that zeros are kept; a string made from a C literal would end
// at the first zero.
std::string bytes(std::initializer_list<unsigned> list) {
    std::string out;
    for (unsigned b : list)
        out += static_cast<char>(b);
    return out;
}

// A video parameter set, then a sequence parameter set of Main profile, level 93, whose
// zero runs carry emulation-prevention bytes.
std::string const hevc_extradata =
    bytes({0,    0,    0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0, 0, 0, 1, 0x42, 0x01, 0x01,
           0x01, 0x60, 0, 0, 3,    0,    0x90, 0,    0,    3,    0, 0, 3, 0, 0x5d, 0xa0, 0x02});

}  // namespace

TEST(CodecString, NamesTheCodecsPlayersRecognise) {
    // From parameters, High profile 100 and level 31 are written in hex as 64 and 1f, giving
    // "avc1.64001f". The constrained baseline case sets 0x40 in the middle byte. Where HEVC
    // extradata and parameters disagree, as with level 90 against 120, the expected string has
    // L90. The last row has usable extradata but no parameters, and expects an empty string.
    struct Case {
        char const* what;
        std::string codec;
        std::string extradata;
        std::function<void(AVCodecParameters&)> params;
        std::string expected;
    } const cases[] = {
        {"H.264 Annex B", "h264", bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac}), id(AV_CODEC_ID_H264),
         "avc1.64001f"},
        {"H.264 avcC", "h264", bytes({1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, 0x19, 0x67}), id(AV_CODEC_ID_H264),
         "avc1.64001f"},
        {"H.264 three-byte start code", "h264", bytes({0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda}), id(AV_CODEC_ID_H264),
         "avc1.42c01e"},
        {"H.264 SPS after a PPS", "h264", bytes({0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80, 0, 0, 1, 0x27, 0x4d, 0x40, 0x28}),
         id(AV_CODEC_ID_H264), "avc1.4d4028"},
        {"H.264 PPS only, no parameters known", "h264", bytes({0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80}),
         id(AV_CODEC_ID_H264), ""},
        {"H.264 from its parameters", "h264", "", id(AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, 31), "avc1.64001f"},
        {"H.264 constrained baseline from its parameters", "h264", "",
         id(AV_CODEC_ID_H264, FF_PROFILE_H264_CONSTRAINED_BASELINE, 30), "avc1.42401e"},
        {"H.264 cut short", "h264", bytes({0, 0, 0, 1, 0x67, 0x64}), id(AV_CODEC_ID_H264), ""},
        {"HEVC hvcC", "hevc", bytes({1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5a, 0xf0}),
         id(AV_CODEC_ID_HEVC, 2, 120), "hvc1.1.4.L90.B01"},
        {"HEVC three-byte start code", "hevc", hevc_extradata.substr(1), id(AV_CODEC_ID_HEVC), "hvc1.1.4.L93.B01"},
        {"HEVC from its SPS", "hevc", hevc_extradata, id(AV_CODEC_ID_HEVC, 2, 120), "hvc1.1.4.L93.B01"},
        {"HEVC from its parameters", "hevc", "", id(AV_CODEC_ID_HEVC, 2, 120), "hvc1.2.4.L120.B01"},
        {"HEVC unknown level", "hevc", "", id(AV_CODEC_ID_HEVC, 1), ""},
        {"AAC", "aac", "", id(AV_CODEC_ID_AAC), "mp4a.40.2"},
        {"MPEG audio layer II", "mp2", "", id(AV_CODEC_ID_MP2), "mp4a.40.33"},
        {"MP3", "mp3", "", id(AV_CODEC_ID_MP3), "mp4a.40.34"},
        {"AC-3", "ac3", "", id(AV_CODEC_ID_AC3), "ac-3"},
        {"E-AC-3", "eac3", "", id(AV_CODEC_ID_EAC3), "ec-3"},
        {"Opus", "opus", "", id(AV_CODEC_ID_OPUS), ""},
        {"no parameters", "h264", bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f}), nullptr, ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::get_codec_string(stream_of(c.codec, c.extradata, c.params).get()), c.expected) << c.what;
    EXPECT_EQ(tl::get_codec_string(nullptr), "");
}

// The result is empty for known codecs without a string too, so only the log message tells this
// case apart. The capture has to exist before the call.
TEST(CodecString, AnUnknownCodecNameIsLogged) {
    LogCapture log;
    EXPECT_EQ(tl::get_codec_string(stream_of("nosuchcodec", "", nullptr).get()), "");
    EXPECT_TRUE(log.contains("Unknown codec: nosuchcodec"));
}
