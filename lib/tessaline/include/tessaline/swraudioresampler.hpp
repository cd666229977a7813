// SwrAudioResampler: converts one stream's PCM to planar float with libswresample, keeping layout and rate.
#pragma once

#include <memory>

#include "tessaline/audioblocks.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline::details {

// Converts the PCM of one stream to planar float, sample for sample: the layout and the
// rate stay, only the sample format changes.
class SwrAudioResampler {
public:
    // Throws UnusableStream for a description no converter can be made for, and
    // std::runtime_error when FFmpeg cannot make or set up the converter.
    explicit SwrAudioResampler(command::AudioStreamInfo const& si);

    // The packet's whole frames, read as PCM described by si (the stream the converter
    // was made for), one float plane per channel.
    SampleBuffer convert(command::MediaPacket const& pkt, command::AudioStreamInfo const& si);

private:
    std::unique_ptr<SwrContext, ffmpeg::Deleter<ffmpeg::free_swrcontext>> _swr_ctx;
};

}  // namespace zq::korvalis::tessaline::details
