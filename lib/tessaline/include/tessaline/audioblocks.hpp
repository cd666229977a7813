// Helpers shared by the PCM filters: channel layouts, sample format names and sample blocks.
#pragma once

#include <cstddef>

#include "tessaline/command/audiolayout.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/mediacommands.hpp"

// Helpers shared by the PCM filters: layouts, format names and sample blocks.
namespace zq::korvalis::tessaline::details {

// The channel mask of an FFmpeg layout; a layout without a mask gives FFmpeg's default
// layout for its channel count.
command::AudioLayout layout_of(AVChannelLayout const& l);

// FFmpeg's layout of a channel mask; empty (no channels) for a mask of 0.
AVChannelLayout av_layout(command::AudioLayout layout);

// FFmpeg's name of a sample format, or "none".
char const* sample_fmt_name(AVSampleFormat fmt);

// The name FFmpeg gives a one-channel mask; null for any other mask.
char const* single_channel_name(uint64_t mask);

// Copies the planes of count samples into dst, one after another (one block when
// interleaved), and returns the bytes written; dst holds at least that many.
size_t copy_planes(char* dst, uint8_t const* const* planes, int channels, int count, AVSampleFormat fmt);

// True when the packet can be read as PCM of src: it belongs to src itself, or to another
// description of src's name with the same sample layout (the same input announced again).
bool pcm_of(command::MediaPacket const& pkt, boost::intrusive_ptr<const command::AudioStreamInfo> const& src);

// A sample buffer of av_samples_alloc_array_and_samples (alignment 1): the plane table
// and the samples, freed with their owner. Throws std::bad_alloc when FFmpeg cannot
// allocate it.
class SampleBuffer {
public:
    SampleBuffer(int channels, int count, AVSampleFormat fmt);
    ~SampleBuffer();
    SampleBuffer(SampleBuffer&& other) noexcept;
    SampleBuffer& operator=(SampleBuffer&&) = delete;
    SampleBuffer(SampleBuffer const&) = delete;
    SampleBuffer& operator=(SampleBuffer const&) = delete;

    uint8_t** planes = nullptr;
    // How many samples of each plane hold data; the owner sets it after filling.
    int samples = 0;
};

}  // namespace zq::korvalis::tessaline::details
