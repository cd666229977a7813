// Fields of stream descriptions taken from FFmpeg's view of an input stream, for the demuxing sources.
#pragma once

#include <string>

#include "tessaline/command/audiolayout.hpp"
#include "tessaline/command/types.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

// Fields of stream descriptions taken from FFmpeg's view of an input stream, shared by
// the demuxing sources.
namespace zq::korvalis::tessaline::streamfields {

// Every entry of the dictionary; of equal keys the first is kept.
command::metadata_type metadata_of(AVDictionary const* dict);

// The rational in lowest terms; one without a denominator counts as 0/1.
command::rational_type rational_of(AVRational r);

// The sample aspect ratio in lowest terms, unknown (0) taken as square pixels.
command::rational_type aspect_of(AVRational sar);

// The codec context's channel layout as a channel mask; a layout without one gets
// FFmpeg's default for its channel count.
command::AudioLayout layout_of(AVCodecContext const* ctx);

std::string extradata_of(AVCodecContext const* ctx);

// "v", "a", "d" or "s" for the four media types the sources describe; null for others.
char const* type_letter(AVMediaType type);

}  // namespace zq::korvalis::tessaline::streamfields
