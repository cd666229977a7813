// Helpers shared by the PCM filters: channel layouts, sample format names and sample blocks.
#include "tessaline/audioblocks.hpp"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "tessaline/streamkinds.hpp"

namespace zq::korvalis::tessaline::details {

// Translates between FFmpeg's view of PCM and the program's own stream descriptions, and handles
// blocks of samples. Layouts cross in both directions as a channel mask; one that has no native
// mask keeps just its channel count. Planes are flattened into one unpadded block, channel after
// channel, while SampleBuffer owns planes that FFmpeg allocated and frees them once. A separate
// check decides whether a packet still belongs to a known source stream.
command::AudioLayout layout_of(AVChannelLayout const& l) {
    if (l.order == AV_CHANNEL_ORDER_NATIVE && l.u.mask)
        return command::AudioLayout(l.u.mask);
    return command::AudioLayout(l.nb_channels, command::AudioLayout::Channels{});
}

AVChannelLayout av_layout(command::AudioLayout layout) {
    AVChannelLayout l{};
    av_channel_layout_from_mask(&l, layout.mask());
    return l;
}

char const* sample_fmt_name(AVSampleFormat fmt) {
    char const* name = av_get_sample_fmt_name(fmt);
    return name ? name : "none";
}

// Names a mask of exactly one bit: for 0x4 countr_zero gives channel 2, the front centre. Other
// masks give null. The name lives in a buffer of the calling thread, and the next call there
// overwrites it.
char const* single_channel_name(uint64_t mask) {
    static thread_local char buf[32];
    if (std::popcount(mask) != 1)
        return nullptr;
    if (av_channel_name(buf, sizeof buf, static_cast<AVChannel>(std::countr_zero(mask))) < 0)
        return nullptr;
    return buf;
}

size_t copy_planes(char* dst, uint8_t const* const* planes, int channels, int count, AVSampleFormat fmt) {
    // Alignment 1 means no padding between planes: 1024 samples of two-channel planar s16 take
    // 4096 bytes, so each plane below is 2048.
    int const size = av_samples_get_buffer_size(nullptr, channels, count, fmt, 1);
    if (size <= 0)
        return 0;
    // Packed audio has everything in planes[0], and so does planar audio of a single channel.
    if (!av_sample_fmt_is_planar(fmt) || channels == 1) {
        std::memcpy(dst, planes[0], size);
        return size;
    }
    size_t const plane = size / channels;
    for (int ch = 0; ch < channels; ++ch)
        std::memcpy(dst + ch * plane, planes[ch], plane);
    return size;
}

bool pcm_of(command::MediaPacket const& pkt, boost::intrusive_ptr<const command::AudioStreamInfo> const& src) {
    auto const si = pkt.stream();
    if (!src || !si)
        return false;
    if (si == src)
        return true;
    // A description sent anew is another object, so name, format and channel count decide. The
    // sample rate is not compared.
    auto const* asi = audio_of(si.get());
    return asi && asi->name() == src->name() && asi->sample_fmt() == src->sample_fmt() && asi->nchan() == src->nchan();
}

SampleBuffer::SampleBuffer(int channels, int count, AVSampleFormat fmt) {
    if (av_samples_alloc_array_and_samples(&planes, nullptr, channels, count, fmt, 1) < 0)
        throw std::bad_alloc();
}

// The source is left with null planes, so its destructor frees nothing.
SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : planes(std::exchange(other.planes, nullptr)), samples(other.samples) {}

SampleBuffer::~SampleBuffer() {
    // One allocation holds the samples of all channels and starts at planes[0]; the array of
    // pointers is a second one and must go last.
    if (planes)
        av_freep(&planes[0]);
    av_freep(&planes);
}

}  // namespace zq::korvalis::tessaline::details
