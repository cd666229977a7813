// AudioShaper: re-frames one PCM stream into packets of exactly nb_samples on an exact rational clock.
#include "tessaline/audioshaper.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tessaline/audioblocks.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Collects samples in a FIFO and cuts them into blocks of _nb_samples, timed by counting samples.
// The first usable description fixes the output format, the block size and the step of the clock,
// and packets in another sample layout are dropped. _current_ts is the time of the next block to
// leave, _expected_ts the time at which the next packet should begin. Comparing the latter with a
// packet's dts reveals a jump, which empties the queue and restarts the clock.
utility::logger::category log_audioshaper("audioshaper");
using namespace utility::logger;
using command::AudioStreamInfo;

// The duration of k samples in the stream's time base, exactly.
RationalTs duration_of(int64_t k, AudioStreamInfo const& si) {
    auto const tb = si.tb();
    // Kept as a fraction so that no rounding error adds up: 1024 samples at 44100 Hz in a time
    // base of 1/90000 last 102400/49 ticks, about 2089.8.
    return RationalTs(k * tb.denominator(), static_cast<int64_t>(si.freq()) * tb.numerator());
}

int64_t trunc(RationalTs r) {
    return r.numerator() / r.denominator();
}

// A description whose packets can be counted in samples and timed.
bool usable(AudioStreamInfo const& si) {
    return si.freq() > 0 && si.nchan() > 0 && si.ssize() > 0 && si.tb().numerator() > 0;
}

// Format and channel count decide whether samples fit the queue, and the rate whether the clock's
// step still holds. Which speakers the channels stand for is not compared.
bool same_layout(AudioStreamInfo const& a, AudioStreamInfo const& b) {
    return a.sample_fmt() == b.sample_fmt() && a.nchan() == b.nchan() && a.freq() == b.freq();
}

// The first text goes to the log and the second into the exception, both followed by FFmpeg's own
// description of rc.
[[noreturn]] void fail(char const* what, char const* error, int rc) {
    std::string const text = ffmpeg::Error(rc).text();
    log(log_audioshaper, WARNING, what, text);
    throw std::runtime_error(error + text);
}

}  // namespace

AudioShaper::AudioShaper(int nb_samples) : _nb_samples(nb_samples) {}

void AudioShaper::handler(const command::TimeSync* ts) {
    log(log_audioshaper, VERBOSE, *ts);
    pass_command(ts);
}

void AudioShaper::handler(const AudioStreamInfo* asi) {
    if (!usable(*asi)) {
        log(log_audioshaper, WARNING, _name, ": audio stream ", asi->name(),
            " has no usable rate, time base or sample layout");
        return;
    }
    // Taken over even when the layout differs from the output's, as queueable then turns its
    // packets away.
    _in_stream = asi;
    if (!_out_stream)
        describe_output(asi);
    else if (!same_layout(*asi, *_out_stream))
        log(log_audioshaper, WARNING, _name, ": audio stream ", asi->name(),
            " changed its sample layout; its packets are dropped");
}

void AudioShaper::describe_output(const AudioStreamInfo* asi) {
    int const channels = static_cast<int>(asi->nchan());
    // Bytes of one output packet without padding: 1024 stereo samples of 16 bits make 4096.
    _pkt_size = static_cast<size_t>(av_samples_get_buffer_size(nullptr, channels, _nb_samples, asi->sample_fmt(), 1));
    _ts_step = duration_of(_nb_samples, *asi);
    _out_stream = new AudioShaperAStreamDelegate(asi, _name);
    if (auto channel = _out_stream->channel())
        pass_command(channel);
    pass_command(_out_stream);
    // One pointer per plane. The same array serves writing and reading the queue, so fill_planes
    // has to set it before each use.
    _raw_data.assign(av_sample_fmt_is_planar(asi->sample_fmt()) ? channels : 1, nullptr);
    // _nb_samples is only the starting capacity, as FFmpeg's audio FIFO grows when more is
    // written.
    _audio_queue.reset(av_audio_fifo_alloc(asi->sample_fmt(), channels, _nb_samples));
    if (!_audio_queue) {
        log(log_audioshaper, WARNING, "Could not alloc AVAudioFifo");
        throw std::runtime_error("av_audio_fifo_alloc error");
    }
}

// Packets of the described stream (or of a stream of its name) in the queue's layout.
bool AudioShaper::queueable(const AudioStreamInfo& si) {
    if (!_in_stream || (&si != _in_stream.get() && si.name() != _in_stream->name()))
        return false;
    if (same_layout(si, *_out_stream))
        return true;
    // The last refused description is remembered, so a run of its packets logs one warning.
    if (&si != _refused.get())
        log(log_audioshaper, WARNING, _name, ": packets of ", si.name(),
            " are not in the first stream's sample layout; dropped");
    _refused = &si;
    return false;
}

void AudioShaper::default_handler(const MessageBase* m) {
    if (goes_by<command::AudioStreamInfo>(*m))
        pass_command(m);
}

void AudioShaper::handler(const command::MediaPacket* pkt) {
    if (goes_by<command::AudioStreamInfo>(*pkt))
        return pass_command(pkt);
    auto const* si = audio_of(pkt);
    if (!si || !queueable(*si))
        return;
    int const n = static_cast<int>(pkt->data().second / si->nchan() / si->ssize());
    if (n == 0)
        return;
    // A packet that already has the right size skips the queue and is only wrapped. The queue must
    // be empty, or this packet would overtake older samples. Both clocks restart from its dts.
    if (av_audio_fifo_size(_audio_queue.get()) == 0 && n == _nb_samples) {
        pass_command(new AudioShaperPktDelegate(pkt, _out_stream));
        _expected_ts = _current_ts = RationalTs(pkt->dts()) + _ts_step;
        return;
    }
    add_packet_to_queue(pkt, n);
    drain_queue();
}

void AudioShaper::add_packet_to_queue(const command::MediaPacket* pkt, int nb_samples) {
    RationalTs const dts(pkt->dts());
    if (!_current_ts)
        _expected_ts = _current_ts = dts;
    auto const tb = _in_stream->tb();
    // With a time base of 1/90000 the limit below is 0.005 * 90000 = 450 ticks, so a dts of 2600
    // where 2089 was expected is off by 511 and causes a reset.
    int64_t const delta = std::llabs(pkt->dts() - trunc(*_expected_ts));
    // 5 ms in ticks of the time base; a jump back counts like a jump ahead.
    double const limit = 0.005 * tb.denominator() / tb.numerator();
    if (static_cast<double>(delta) > limit) {
        log(log_audioshaper, INFO, "Delta ", delta, ", reset audio queue");
        // The queued remainder belongs to the time before the jump and is discarded, so that no
        // block mixes both sides. Without a jump _current_ts is left alone, and small wobbles of
        // the input's dts do not reach the output.
        av_audio_fifo_reset(_audio_queue.get());
        _current_ts = dts;
    }
    fill_planes(reinterpret_cast<uint8_t const*>(pkt->data().first), nb_samples, *_in_stream);
    if (int rc = av_audio_fifo_write(_audio_queue.get(), reinterpret_cast<void**>(_raw_data.data()), nb_samples);
        rc < 0)
        fail("Can't write to audio fifo: ", "av_audio_fifo_write error ", rc);
    // Counted from this packet's own dts and not from the output clock, so only the step between
    // neighbouring packets is judged and a slow drift does not pile up to a reset.
    _expected_ts = dts + duration_of(nb_samples, *_in_stream);
}

void AudioShaper::drain_queue() {
    // One packet may complete several blocks or none. With blocks of 1920, two packets of 1024
    // yield one block and leave 128 samples queued.
    while (av_audio_fifo_size(_audio_queue.get()) >= _nb_samples) {
        // Only the dts handed out is cut to whole ticks, while the clock keeps its fraction: steps
        // of 102400/49 from 0 give 0, 2089, 4179.
        boost::intrusive_ptr<command::MediaPacketImpl> out(
            new command::MediaPacketImpl(_out_stream, _pkt_size, trunc(*_current_ts), false, 0));
        fill_planes(reinterpret_cast<uint8_t const*>(out->data_storage()), _nb_samples, *_out_stream);
        if (int rc = av_audio_fifo_read(_audio_queue.get(), reinterpret_cast<void**>(_raw_data.data()), _nb_samples);
            rc < 0)
            fail("Can't read from audio fifo: ", "av_audio_fifo_read error ", rc);
        pass_command(out);
        *_current_ts += _ts_step;
    }
}

// Points _raw_data at the planes inside data without copying. The memory must stay alive until the
// FIFO call that follows.
void AudioShaper::fill_planes(uint8_t const* data, int nb_samples, AudioStreamInfo const& si) {
    if (int rc = av_samples_fill_arrays(_raw_data.data(), nullptr, data, static_cast<int>(si.nchan()), nb_samples,
                                        si.sample_fmt(), 1);
        rc < 0)
        fail("Can't fill audio planes: ", "av_samples_fill_arrays error ", rc);
}

}  // namespace zq::korvalis::tessaline
