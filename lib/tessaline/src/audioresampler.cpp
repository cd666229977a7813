// AudioResampler: converts one PCM stream to a configured rate, sample format and layout.
#include "tessaline/audioresampler.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "tessaline/audioblocks.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
// Feeds the packets of one PCM stream through an FFmpeg converter whose output side is fixed by
// the first usable stream description. Each later description flushes the old converter and builds
// a new one towards the same output. An empty _swr_ctx means that nothing can be converted, and
// packets are dropped until it is filled. _next_dts and _next_tb hold the time just after the last
// packet, which a flush uses for the samples still held. Output options must therefore be set
// before the first description, while the others count again at each new one.
utility::logger::category log_audioresampler("audioresampler");
using namespace utility::logger;

// Keys that this class reads itself through option(). Every other key is taken for an option of
// FFmpeg's resampler and tried out in set_option, so a new key of this class must be added here as
// well.
bool is_own_option(std::string const& key) {
    return key == "layout" || key == "nc" || key == "samplerate" || key == "sampleformat" || key == "in_sample_rate";
}

// Sets FFmpeg's resampler option on the converter; the error text when it is refused.
std::optional<std::string> set_swr_option(SwrContext* swr, std::string const& key, std::string const& value) {
    int const r = av_opt_set(swr, key.c_str(), value.c_str(), 0);
    if (r == AVERROR_OPTION_NOT_FOUND)
        return "FFmpeg's resampler has no option " + key;
    if (r < 0)
        return "FFmpeg's resampler refuses it: " + ffmpeg::Error(r).text();
    return std::nullopt;
}
}  // namespace

AudioResampler::AudioResampler() : _check(log_audioresampler) {
    static ffmpeg::Init init;
}

void AudioResampler::set_option(const std::string& key, const std::string& value) {
    _options[key] = value;
    if (is_own_option(key))
        return;
    // A throwaway converter takes the option first, so a wrong name or value throws here, while
    // the job is being set up, and not when the stream arrives.
    std::unique_ptr<SwrContext, ffmpeg::Deleter<ffmpeg::free_swrcontext>> trial(swr_alloc());
    if (!trial)
        throw std::bad_alloc();
    if (auto const refused = set_swr_option(trial.get(), key, value))
        throw std::invalid_argument(*refused);
    // A key set again drops its old value and moves to the end, so the list holds each key once,
    // in the order of the last setting.
    std::erase_if(_swr_options, [&](auto const& o) { return o.first == key; });
    _swr_options.emplace_back(key, value);
}

std::optional<std::string> AudioResampler::option(const std::string& key) const {
    if (auto it = _options.find(key); it != _options.end())
        return it->second;
    return std::nullopt;
}

void AudioResampler::handler(const command::AudioStreamInfo* si) {
    // What the converter of the old description still holds leaves first.
    if (_swr_ctx)
        convert(nullptr, 0, _in_rate, _next_dts, _next_tb);
    // Emptied only after the flush, which still needs the old converter and the old _in_rate. If a
    // check below returns early, the empty pointer keeps packets out.
    _swr_ctx.reset();
    _in_stream = si;
    // Until a usable description comes, the stream's packets are dropped.
    if (!_check.usable(*si, StreamUse::raw, _name))
        return;
    // Described once only. Later input changes stay hidden from the receivers, which keep getting
    // the format they were first told.
    if (!_out_stream) {
        describe_output(si);
        pass_command(_out_stream);
    }
    // A configured rate overrides the one the stream states. Zero or less is refused, as convert
    // divides by this rate.
    auto const in_rate = option("in_sample_rate");
    _in_rate = in_rate ? std::stoi(*in_rate) : static_cast<int>(si->freq());
    if (_in_rate <= 0) {
        _check.refuse(*si, "input sample rate " + std::to_string(_in_rate), _name);
        return;
    }

    AVChannelLayout out_layout = details::av_layout(_out_stream->layout());
    AVChannelLayout in_layout = details::av_layout(si->layout());
    SwrContext* swr = nullptr;
    int const made =
        swr_alloc_set_opts2(&swr, &out_layout, _out_stream->sample_fmt(), static_cast<int>(_out_stream->freq()),
                            &in_layout, si->sample_fmt(), _in_rate, 0, nullptr);
    // Ownership is taken before the result is looked at, so each way out below releases the
    // converter.
    _swr_ctx.reset(swr);
    // Each was tried on a converter of its own when it was set.
    if (made >= 0)
        for (auto const& [key, value] : _swr_options)
            set_swr_option(swr, key, value);
    // swr_init comes last because the layouts, formats and options have to be in place when it
    // runs. An error from the allocation is carried into the same refusal.
    if (int const err = made < 0 ? made : swr_init(swr); err < 0) {
        _swr_ctx.reset();
        _check.refuse(*si, "no converter: " + ffmpeg::Error(err).text(), _name);
        return;
    }
    // No packet has gone through the new converter, so a flush at this point has no time to
    // announce.
    _next_dts = AV_NOPTS_VALUE;

    log(log_audioresampler, INFO, "In: sample rate = ", si->freq(),
        ", sample format = ", details::sample_fmt_name(si->sample_fmt()), ", channel layout = ", si->layout().name());
    log(log_audioresampler, INFO, "Out: sample rate = ", _out_stream->freq(),
        ", sample format = ", details::sample_fmt_name(_out_stream->sample_fmt()),
        ", channel layout = ", _out_stream->layout().name());
}

// Builds the output description from the options, with stereo, 44100 Hz and signed 16 bit where
// nothing is set. A "layout" wins over "nc", and an unknown layout or sample format throws.
void AudioResampler::describe_output(const command::AudioStreamInfo* si) {
    command::AudioLayout layout(uint64_t{0x3});
    if (auto const name = option("layout")) {
        layout = command::AudioLayout(name->c_str());
        // An unknown name leaves an empty channel mask, which counts as no channels.
        if (layout.nchannels() == 0)
            throw std::runtime_error("No such channel layout: " + *name);
    } else if (auto const nc = option("nc"))
        layout = command::AudioLayout(std::stoi(*nc), command::AudioLayout::Channels{});
    auto const rate = option("samplerate");
    uint32_t const freq = rate ? static_cast<uint32_t>(std::stoi(*rate)) : 44100;
    AVSampleFormat fmt = AV_SAMPLE_FMT_S16;
    if (auto const name = option("sampleformat")) {
        fmt = av_get_sample_fmt(name->c_str());
        if (fmt == AV_SAMPLE_FMT_NONE) {
            log(log_audioresampler, INFO, "Can't find sample format ", *name);
            throw std::runtime_error("No such sample format: " + *name);
        }
    }
    uint32_t const bitrate = layout.nchannels() * freq * static_cast<uint32_t>(av_get_bytes_per_sample(fmt));
    _out_stream = new command::AudioStreamInfoImpl(si->channel(), _name, "", bitrate, si->tb(), "", freq, layout, fmt,
                                                   si->metadata(), nullptr);
}

void AudioResampler::default_handler(const MessageBase* m) {
    if (goes_by<command::AudioStreamInfo>(*m))
        pass_command(m);
}

void AudioResampler::handler(const command::MediaPacket* pkt) {
    if (goes_by<command::AudioStreamInfo>(*pkt))
        return pass_command(pkt);
    // Only what the converter was set up for is converted: the packets of a description
    // refused are dropped.
    auto const* si = audio_of(pkt);
    if (!_swr_ctx || !details::pcm_of(*pkt, _in_stream))
        return;
    size_t const frame_bytes = si->nchan() * si->ssize();
    auto const [data, size] = pkt->data();
    // Whole frames only: 4098 bytes of stereo 16 bit samples make 1024 frames, and the last 2
    // bytes are left out.
    int const count = static_cast<int>(size / frame_bytes);
    int const channels = static_cast<int>(si->nchan());
    // Planar formats need one pointer per channel, interleaved ones a single pointer. The pointers
    // lead into the packet's own data, so nothing is copied, and alignment 1 means planes without
    // padding between them.
    std::vector<uint8_t*> in(av_sample_fmt_is_planar(si->sample_fmt()) ? channels : 1);
    if (av_samples_fill_arrays(in.data(), nullptr, reinterpret_cast<uint8_t const*>(data), channels, count,
                               si->sample_fmt(), 1) < 0)
        throw std::runtime_error("av_samples_fill_arrays: Could not fill arrays");
    int const in_rate = _in_rate;
    auto const tb = si->tb();
    convert(in.data(), count, in_rate, pkt->dts(), tb);

    _next_tb = tb;
    // The packet's dts plus its duration in ticks: 1024 samples at 48000 Hz in a time base of
    // 1/90000 last 1024 * 90000 / 48000 = 1920 ticks. An unknown dts stays unknown.
    _next_dts = pkt->dts() == AV_NOPTS_VALUE
                    ? AV_NOPTS_VALUE
                    : pkt->dts() + av_rescale(count, tb.denominator(), int64_t{tb.numerator()} * in_rate);
}

// Converts count samples per channel and sends the result on as one block. Null input with a count
// of 0 flushes what the converter holds.
void AudioResampler::convert(uint8_t const* const* in, int count, int in_rate, command::ts_type dts,
                             command::timebase_type tb) {
    SwrContext* swr = _swr_ctx.get();
    int const out_rate = static_cast<int>(_out_stream->freq());
    int const out_channels = static_cast<int>(_out_stream->nchan());
    AVSampleFormat const out_fmt = _out_stream->sample_fmt();
    // Samples held from earlier calls are counted in, and the result is rounded up so that none is
    // left behind for want of space. From 44100 to 48000 Hz, 1024 new samples and 16 held ones
    // give 1040 * 48000 / 44100, rounded up to 1132.
    int const out_count =
        static_cast<int>(av_rescale_rnd(swr_get_delay(swr, in_rate) + count, out_rate, in_rate, AV_ROUND_UP));
    int const room = std::max<int>(out_count, av_rescale_rnd(count, out_rate, in_rate, AV_ROUND_UP));
    // At least one sample of room, so a flush with nothing held still gets a buffer.
    details::SampleBuffer out(out_channels, std::max(room, 1), out_fmt);
    int const converted = swr_convert(swr, out.planes, out_count, const_cast<uint8_t const**>(in), count);
    if (converted < 0)
        throw std::runtime_error("swr_convert: Error while converting");
    // For zero samples FFmpeg returns an error code and not 0, which is why the test below covers
    // negative sizes too.
    int const size = av_samples_get_buffer_size(nullptr, out_channels, converted, out_fmt, 1);
    // A block that yields no samples yet (they stay in the converter) emits nothing.
    if (size <= 0)
        return;
    // The clock message goes out ahead of the block it belongs to.
    if (dts != AV_NOPTS_VALUE)
        time_sync(dts, tb);
    boost::intrusive_ptr<command::MediaPacketImpl> block(new command::MediaPacketImpl(
        _out_stream, static_cast<size_t>(size), dts, true, 0, command::MediaPacketImpl::written_whole));
    // Fewer samples may have come out than there was room for, so the copy goes by converted, just
    // as size does.
    details::copy_planes(block->data_storage(), out.planes, out_channels, converted, out_fmt);
    pass_command(block);
}

// Ties the present time in microseconds to a dts in the input's time base, under the input's
// channel.
void AudioResampler::time_sync(command::ts_type dts, command::timebase_type tb) {
    command::ts_type const now = now_time_us();
    log(log_audioresampler, DEBUG, "Sync current ts/pts values: ", now, ", ", dts);
    pass_command(new command::TimeSync(_in_stream->channel(), now, dts, tb));
}

void AudioResampler::handler(const command::EndOfStream* eos) {
    log(log_audioresampler, NOTICE, "handler: ", *eos);
    if (goes_by<command::AudioStreamInfo>(*eos))
        return pass_command(eos);
    // The end of some other stream must not flush or end this one.
    if (!_in_stream || eos->stream().get() != _in_stream.get())
        return;
    // What the converter still holds ends the stream, so no sample is lost.
    if (_swr_ctx)
        convert(nullptr, 0, _in_rate, _next_dts, _next_tb);
    pass_command(new command::EndOfStream(_out_stream.get()));
}

}  // namespace zq::korvalis::tessaline
