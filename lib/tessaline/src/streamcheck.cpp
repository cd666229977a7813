// The one check of a stream description before a codec, converter, scaler, graph or muxer opens with it.
#include "tessaline/streamcheck.hpp"

#include <sstream>

#include "tessaline/streamkinds.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace zq::korvalis::tessaline {

namespace {

// The highest PCM rate in use (768 kHz) and FFmpeg's largest converter (64 channels).
constexpr int64_t max_sample_rate = 768000;
constexpr int64_t max_channels = 64;

// Joins its arguments with operator<<, so numbers and rationals can go into a message without
// conversion.
template <class... Args>
std::string words(Args const&... args) {
    std::ostringstream out;
    (out << ... << args);
    return out.str();
}

// 0 is "unknown" where the use allows it.
std::optional<std::string> count_fault(char const* what, int64_t value, int64_t max, StreamUse use) {
    // Both ends of the range are allowed for coded use: a sample rate of 0 or 768000 passes, -1 or
    // 768001 does not. Raw use needs at least 1.
    if (value < 0 || value > max || (value == 0 && use == StreamUse::raw))
        return words(what, ' ', value);
    return std::nullopt;
}

std::optional<std::string> size_fault(int64_t width, int64_t height, StreamUse use) {
    // For coded use 0x0 means a size not known yet, but only as a pair: 0x1080 falls through to
    // the check below and is refused.
    if (use == StreamUse::coded && width == 0 && height == 0)
        return std::nullopt;
    // The range is tested before the casts, which would cut a 64-bit value: 4294967297 would turn
    // into 1 and pass. With INT64_MAX as the pixel limit, only FFmpeg's own size rules apply.
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX ||
        av_image_check_size2(static_cast<unsigned>(width), static_cast<unsigned>(height), INT64_MAX, AV_PIX_FMT_NONE, 0,
                             nullptr) < 0)
        return words("picture size ", width, 'x', height);
    return std::nullopt;
}

std::optional<std::string> audio_fault(command::AudioStreamInfo const& a, StreamUse use) {
    if (auto f = count_fault("sample rate", a.freq(), max_sample_rate, use))
        return f;
    if (auto f = count_fault("channel count", a.nchan(), max_channels, use))
        return f;
    auto const fmt = a.sample_fmt();
    // AV_SAMPLE_FMT_NONE is -1, so the range check below would refuse it without this exception.
    // Raw samples cannot be read without a format, so there it stays a fault.
    bool const none_allowed = use == StreamUse::coded && fmt == AV_SAMPLE_FMT_NONE;
    if (!none_allowed && (fmt < 0 || fmt >= AV_SAMPLE_FMT_NB))
        return words("sample format ", static_cast<int>(fmt));
    return std::nullopt;
}

std::optional<std::string> video_fault(command::VideoStreamInfo const& v, StreamUse use) {
    if (auto f = size_fault(v.width(), v.height(), use))
        return f;
    auto const fmt = v.pix_fmt();
    // The same exception as for sample formats: an unset pixel format passes for coded use only.
    bool const none_allowed = use == StreamUse::coded && fmt == AV_PIX_FMT_NONE;
    if (!none_allowed && (fmt < 0 || fmt >= AV_PIX_FMT_NB))
        return words("pixel format ", static_cast<int>(fmt));
    auto const fps = v.fps();
    // A rate of 0 is taken as unknown for coded use, while raw use needs a positive one. The
    // aspect ratio below may be 0 in both uses.
    if (fps.numerator() < 0 || (fps.numerator() == 0 && use == StreamUse::raw))
        return words("frame rate ", fps);
    if (v.aspect().numerator() < 0)
        return words("aspect ratio ", v.aspect());
    return std::nullopt;
}

// The parameters a decoder or muxer copies whole: of the description's own kind, and
// within what its codec can take (unknown values are 0).
std::optional<std::string> params_fault(command::StreamInfo const& s, AVCodecParameters const& p) {
    // Pointer and size must agree: a negative size, or a positive one with a null pointer, is
    // refused.
    if (p.extradata_size < 0 || (p.extradata_size > 0 && !p.extradata))
        return words("codec parameters with extradata of ", p.extradata_size, " bytes");
    // Streams that are neither audio nor video get no check beyond the extradata.
    if (is_audio(s)) {
        if (p.codec_type != AVMEDIA_TYPE_AUDIO)
            return words("codec parameters of media type ", static_cast<int>(p.codec_type));
        // The parameters are judged as coded even when the description is checked for raw use, so
        // fields left at 0 pass.
        if (auto f =
                count_fault("sample rate in the codec parameters", p.sample_rate, max_sample_rate, StreamUse::coded))
            return f;
        if (auto f = count_fault("channel count in the codec parameters", p.ch_layout.nb_channels, max_channels,
                                 StreamUse::coded))
            return f;
        if (p.block_align < 0 || p.frame_size < 0)
            return words("codec parameters with block size ", p.block_align, " and frame size ", p.frame_size);
    } else if (is_video(s)) {
        if (p.codec_type != AVMEDIA_TYPE_VIDEO)
            return words("codec parameters of media type ", static_cast<int>(p.codec_type));
        if (auto f = size_fault(p.width, p.height, StreamUse::coded))
            return words(*f, " in the codec parameters");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> stream_fault(command::StreamInfo const& s, StreamUse use) {
    // Timestamps cannot be scaled by a time base of zero, so unlike rates and sizes it is refused
    // for coded use too.
    if (s.tb().numerator() <= 0)
        return words("time base ", s.tb());
    std::optional<std::string> fault;
    if (auto const* a = audio_of(&s))
        fault = audio_fault(*a, use);
    else if (auto const* v = video_of(&s))
        fault = video_fault(*v, use);
    // The codec parameters are looked at only when the description's own fields have passed, so
    // the first fault found is the one returned.
    if (!fault && s.av_params())
        fault = params_fault(s, *s.av_params());
    return fault;
}

bool StreamCheck::usable(command::StreamInfo const& s, StreamUse use, std::string const& module) {
    // The verdict is kept for one description, told apart by its address, and one use. Asking
    // again for the same pair repeats neither the check nor the warning; a different description
    // or use replaces the verdict.
    if (_last.get() == &s && _last_use == use)
        return _last_usable;
    _last = &s;
    _last_use = use;
    auto const fault = stream_fault(s, use);
    _last_usable = !fault;
    if (fault)
        tell(s, *fault, module);
    return _last_usable;
}

void StreamCheck::refuse(command::StreamInfo const& s, std::string const& why, std::string const& module) {
    // Records a refusal decided by the caller. _last_use stays as it was, so usable() repeats this
    // verdict without a new check only for the use it was last asked about.
    _last = &s;
    _last_usable = false;
    tell(s, why, module);
}

void StreamCheck::tell(command::StreamInfo const& s, std::string const& why, std::string const& module) {
    utility::logger::limited(_log, utility::logger::WARNING, module, ": the description of stream \"", s.name(),
                             "\" cannot be used (", why, "): the stream waits for a usable one");
}

}  // namespace zq::korvalis::tessaline
