// Conversions between FFmpeg's pixel and sample formats and the media-dump enumerations.
#include "tessaline/mediaformats.hpp"

#include <array>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace zq::korvalis::tessaline {

namespace {

constexpr std::array<std::pair<mediaproto::PixFmt, AVPixelFormat>, 4> pixfmts{{
    {mediaproto::YUV420P, AV_PIX_FMT_YUV420P},
    {mediaproto::UYVY422, AV_PIX_FMT_UYVY422},
    {mediaproto::YUVJ420P, AV_PIX_FMT_YUVJ420P},
    {mediaproto::NV12, AV_PIX_FMT_NV12},
}};

// The record numbers S16 as 0 and U8 as 1, FFmpeg the other way round; the rest agree.
// The table is its own inverse.
constexpr std::array<int, 10> samplefmts{1, 0, 2, 3, 4, 5, 6, 7, 8, 9};

int swap_sample_numbering(int v) {
    return v >= 0 && v < static_cast<int>(samplefmts.size()) ? samplefmts[v] : -1;
}

}  // namespace

size_t audio_sample_size(AVSampleFormat fmt) {
    int n = av_get_bytes_per_sample(fmt);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

mediaproto::PixFmt colorspace_ffmpeg2pb(AVPixelFormat fmt) {
    for (auto const& [pb, av] : pixfmts)
        if (av == fmt)
            return pb;
    return mediaproto::NONE;
}

AVPixelFormat colorspace_pb2ffmpeg(mediaproto::PixFmt fmt) {
    for (auto const& [pb, av] : pixfmts)
        if (pb == fmt)
            return av;
    return AV_PIX_FMT_NONE;
}

char const* colorspace_pb2str(mediaproto::PixFmt fmt) {
    return av_get_pix_fmt_name(colorspace_pb2ffmpeg(fmt));
}

AVSampleFormat samplefmt_pb2ffmpeg(mediaproto::AudioMediaType_SampleFmt fmt) {
    return static_cast<AVSampleFormat>(swap_sample_numbering(fmt));
}

mediaproto::AudioMediaType_SampleFmt samplefmt_ffmpeg2pb(AVSampleFormat fmt) {
    return static_cast<mediaproto::AudioMediaType_SampleFmt>(swap_sample_numbering(fmt));
}

}  // namespace zq::korvalis::tessaline
