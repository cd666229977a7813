/*
 * Judges descriptions of audio and video streams for two uses, coded and raw, and checks the fault
 * text returned or its absence. Helpers build descriptions from a few values, with 0 or a NONE
 * format for what is not known. stream_fault is a plain verdict on one description, while
 * StreamCheck adds the log line and must not repeat it for a caller that asks again for each
 * packet.
 */
#include "tessaline/streamcheck.hpp"

#include "codec_test_helpers.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tessaline_test {
namespace {

using tl::StreamUse;

// A mask of 0 means no known channels. The time base and the codec parameters have defaults
// because few cases are about them.
boost::intrusive_ptr<cmd::AudioStreamInfo const> audio(uint32_t rate, uint64_t mask, AVSampleFormat fmt,
                                                       cmd::timebase_type tb = {1, 90000},
                                                       AVCodecParameters const* params = nullptr) {
    return new cmd::AudioStreamInfoImpl(make_channel(), "sound", "aac", 0, tb, "", rate, cmd::AudioLayout(mask), fmt,
                                        {}, params);
}

boost::intrusive_ptr<cmd::VideoStreamInfo const> video(uint32_t w, uint32_t h, cmd::rational_type fps,
                                                       AVPixelFormat fmt = AV_PIX_FMT_YUV420P) {
    return new cmd::VideoStreamInfoImpl(make_channel(), "picture", "h264", 0, {1, 90000}, "", w, h, fps, {1, 1}, fmt,
                                        {}, nullptr, nullptr);
}

// What each use accepts of a description: unknown values (0) only where a codec finds
// them out by itself, and nothing out of range anywhere.
TEST(StreamFault, EachUseTakesWhatItCanWorkWith) {
    // Owns the parameters until after the table that uses them. The deleter takes its own copy of
    // the pointer because avcodec_parameters_free wants an address to set to null.
    std::unique_ptr<AVCodecParameters, decltype([](AVCodecParameters* p) { avcodec_parameters_free(&p); })> params(
        avcodec_parameters_alloc());
    // AVMEDIA_TYPE_VIDEO is 0 in FFmpeg, hence "media type 0" in the fault expected of the audio
    // stream given these parameters.
    params->codec_type = AVMEDIA_TYPE_VIDEO;
    struct Case {
        char const* what;
        boost::intrusive_ptr<cmd::StreamInfo const> s;
        // The fault expected for each use; empty means the description is accepted. Where several
        // values are bad one fault is named: with neither rate nor channels, raw use reports the
        // rate.
        std::optional<std::string> coded;
        std::optional<std::string> raw;
    } const cases[] = {
        {"48 kHz stereo", audio(48000, 0x3, AV_SAMPLE_FMT_FLTP), {}, {}},
        {"no rate, no channels", audio(0, 0, AV_SAMPLE_FMT_NONE), {}, "sample rate 0"},
        {"no channels", audio(48000, 0, AV_SAMPLE_FMT_S16), {}, "channel count 0"},
        {"a rate too high", audio(4000000, 0x3, AV_SAMPLE_FMT_S16), "sample rate 4000000", "sample rate 4000000"},
        {"no sample format", audio(48000, 0x3, AV_SAMPLE_FMT_NONE), {}, "sample format -1"},
        {"a sample format beyond FFmpeg's", audio(48000, 0x3, static_cast<AVSampleFormat>(99)), "sample format 99",
         "sample format 99"},
        {"no time base", audio(48000, 0x3, AV_SAMPLE_FMT_S16, {0, 1}), "time base 0/1", "time base 0/1"},
        {"audio with video parameters", audio(48000, 0x3, AV_SAMPLE_FMT_S16, {1, 90000}, params.get()),
         "codec parameters of media type 0", "codec parameters of media type 0"},
        {"a picture", video(64, 64, {25, 1}), {}, {}},
        {"a picture of no size", video(0, 0, {25, 1}), {}, "picture size 0x0"},
        {"a picture too large", video(100000, 100000, {25, 1}), "picture size 100000x100000",
         "picture size 100000x100000"},
        {"pictures of no rate", video(64, 64, {0, 1}), {}, "frame rate 0/1"},
        {"a pixel format beyond FFmpeg's", video(64, 64, {25, 1}, static_cast<AVPixelFormat>(9999)),
         "pixel format 9999", "pixel format 9999"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tl::stream_fault(*c.s, StreamUse::coded), c.coded);
        EXPECT_EQ(tl::stream_fault(*c.s, StreamUse::raw), c.raw);
    }
}

// A module asking for every packet gets one line for the description it refuses.
TEST(StreamCheck, RefusesWithOneWarningNamingTheModuleAndTheStream) {
    LogCapture log;
    utility::logger::category cat("streamcheck");
    tl::StreamCheck check(cat);
    auto const bad = audio(0, 0, AV_SAMPLE_FMT_NONE);
    // Five requests stand for five packets: each is refused, but a single line is logged.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(check.usable(*bad, StreamUse::raw, "resample"));
    std::string const line =
        "resample: the description of stream \"sound\" cannot be used (sample rate 0): the stream waits for a "
        "usable one";
    std::string const text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and the last occurrence are the same, so the line is there once. The check before
    // is needed, as two failed searches would be equal too.
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    // A refusal does not stick: the same check accepts a sound description for the same module and
    // stream name.
    EXPECT_TRUE(check.usable(*audio(48000, 0x3, AV_SAMPLE_FMT_S16), StreamUse::raw, "resample"));
}

}  // namespace
}  // namespace tessaline_test
