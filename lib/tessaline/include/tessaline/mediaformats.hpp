// Conversions between FFmpeg's pixel and sample formats and the media-dump enumerations.
#pragma once

#include <cstddef>

#include "tessaline/messages.pb.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

// Conversions between FFmpeg's pixel and sample formats and the media-dump enumerations.
namespace zq::korvalis::tessaline {

size_t audio_sample_size(AVSampleFormat fmt);

mediaproto::PixFmt colorspace_ffmpeg2pb(AVPixelFormat fmt);
AVPixelFormat colorspace_pb2ffmpeg(mediaproto::PixFmt fmt);
// FFmpeg's name of the mapped format; null for a value that maps to none.
char const* colorspace_pb2str(mediaproto::PixFmt fmt);

AVSampleFormat samplefmt_pb2ffmpeg(mediaproto::AudioMediaType_SampleFmt fmt);
mediaproto::AudioMediaType_SampleFmt samplefmt_ffmpeg2pb(AVSampleFormat fmt);

}  // namespace zq::korvalis::tessaline
