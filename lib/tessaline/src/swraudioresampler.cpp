// SwrAudioResampler: converts one stream's PCM to planar float with libswresample, keeping layout and rate.
#include "tessaline/swraudioresampler.hpp"

#include "tessaline/streamcheck.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace zq::korvalis::tessaline::details {

// The same layout and rate go in on both sides, so only the sample format changes; a stream that
// fails the raw-use check throws before anything is allocated.
SwrAudioResampler::SwrAudioResampler(command::AudioStreamInfo const& si) {
    if (auto const fault = stream_fault(si, StreamUse::raw))
        throw UnusableStream(*fault);
    AVChannelLayout layout = av_layout(si.layout());
    int const rate = static_cast<int>(si.freq());
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, rate, &layout, si.sample_fmt(), rate, 0, nullptr) < 0 ||
        !swr)
        throw std::runtime_error("Can't alloc swr context");
    // Ownership moves to the member before swr_init, so the throw below leaves no raw pointer to
    // free.
    _swr_ctx.reset(swr);
    if (swr_init(swr) < 0)
        throw std::runtime_error("Can't init swrcontext");
}

SampleBuffer SwrAudioResampler::convert(command::MediaPacket const& pkt, command::AudioStreamInfo const& si) {
    int const channels = static_cast<int>(si.nchan());
    auto const [data, size] = pkt.data();
    size_t const frame = si.nchan() * si.ssize();
    // Whole frames only: 4096 bytes of 2-channel, 2-byte samples give 1024, and a trailing partial
    // frame is ignored.
    int const count = frame ? static_cast<int>(size / frame) : 0;
    if (count == 0)
        return SampleBuffer(std::max(channels, 1), 1, AV_SAMPLE_FMT_FLTP);
    // Planar input needs one pointer per channel, packed input a single one; they point into the
    // packet's own data, without a copy.
    std::vector<uint8_t*> in(av_sample_fmt_is_planar(si.sample_fmt()) ? channels : 1);
    if (av_samples_fill_arrays(in.data(), nullptr, reinterpret_cast<uint8_t const*>(data), channels, count,
                               si.sample_fmt(), 1) < 0)
        throw std::runtime_error("av_samples_fill_arrays: Could not fill arrays");
    // Input and output rates match, so the delay counted at the input rate adds directly to the
    // output samples.
    int const room = static_cast<int>(swr_get_delay(_swr_ctx.get(), si.freq())) + count;
    try {
        SampleBuffer out(channels, std::max(room, 1), AV_SAMPLE_FMT_FLTP);
        // The result is the samples written per channel, which may be below room; negative means
        // failure.
        out.samples = swr_convert(_swr_ctx.get(), out.planes, room, const_cast<uint8_t const**>(in.data()), count);
        if (out.samples < 0)
            throw std::runtime_error("swr_convert: Error while converting");
        return out;
    } catch (std::bad_alloc const&) {
        throw std::runtime_error("Error allocating array and samples");
    }
}

}  // namespace zq::korvalis::tessaline::details
