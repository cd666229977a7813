// AudioGain: automatic gain for one PCM stream, in any common sample format.
#include "tessaline/audiogain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>

#include "tessaline/streamkinds.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_audiogain("audiogain");
using namespace utility::logger;

// A sample format read as values around 0 and written back from them; to16 brings a
// value to the 16-bit scale of the gain law.
// ceiling16 is one step of the format inside its full scale, on the 16-bit scale: as far
// as the gain may raise a sample.
template <class T>
struct Pcm {
    static constexpr double to16 = 32768.0 / (static_cast<double>(std::numeric_limits<T>::max()) + 1.0);
    static constexpr double ceiling16 = (static_cast<double>(std::numeric_limits<T>::max()) - 1.0) * to16;
    static double value(T s) { return s; }
    static T sample(double x) {
        return static_cast<T>(
            std::clamp(x, double{std::numeric_limits<T>::lowest()}, double{std::numeric_limits<T>::max()}));
    }
};

template <>
struct Pcm<uint8_t> {
    static constexpr double to16 = 256.0;
    static constexpr double ceiling16 = 126.0 * to16;
    static double value(uint8_t s) { return s - 128.0; }
    static uint8_t sample(double x) { return static_cast<uint8_t>(std::clamp(x, -128.0, 127.0) + 128.0); }
};

template <>
struct Pcm<int16_t> {
    static constexpr double to16 = 1.0;
    static constexpr double ceiling16 = 32766.0;
    static double value(int16_t s) { return s; }
    // An overflowing sample lands one step inside the range.
    static int16_t sample(double x) { return x > 32767.0 ? 32766 : x < -32768.0 ? -32767 : static_cast<int16_t>(x); }
};

template <class F>
struct FloatPcm {
    static constexpr double to16 = 32768.0;
    static constexpr double ceiling16 = 32767.0;
    static double value(F s) { return s; }
    static F sample(double x) { return static_cast<F>(std::clamp(x, -1.0, 1.0)); }
};

template <>
struct Pcm<float> : FloatPcm<float> {};
template <>
struct Pcm<double> : FloatPcm<double> {};

template <class T>
T load(char const* bytes, size_t i) {
    T s;
    std::memcpy(&s, bytes + i * sizeof(T), sizeof s);
    return s;
}

template <class T>
void store(char* bytes, size_t i, T s) {
    std::memcpy(bytes + i * sizeof(T), &s, sizeof s);
}

// Calls f with a value of the sample type of fmt, packed or planar alike.
template <class F>
void with_sample_type(AVSampleFormat fmt, F&& f) {
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            return f(uint8_t{});
        case AV_SAMPLE_FMT_S16:
            return f(int16_t{});
        case AV_SAMPLE_FMT_S32:
            return f(int32_t{});
        case AV_SAMPLE_FMT_FLT:
            return f(float{});
        case AV_SAMPLE_FMT_DBL:
            return f(double{});
        default:
            return;
    }
}

// The samples of one packet: planar audio holds each channel's plane after the other,
// packed audio one plane of all channels. Bytes beyond the whole samples of every plane
// are no sample: they pass unscaled.
class Samples {
public:
    explicit Samples(const command::MediaPacket& pkt) {
        auto const si = pkt.stream();
        auto const& asi = dynamic_cast<const command::AudioStreamInfo&>(*si);
        std::tie(_data, _size) = pkt.data();
        _fmt = asi.sample_fmt();
        _bytes = static_cast<size_t>(std::max(av_get_bytes_per_sample(_fmt), 1));
        _planes = av_sample_fmt_is_planar(_fmt) ? std::max<size_t>(asi.nchan(), 1) : 1;
        _per_plane = _size / _planes / _bytes;
    }

    // The largest magnitude on the 16-bit scale, at most 32767.
    int16_t peak() const { return static_cast<int16_t>(std::min(magnitude(), 32767.0)); }

    // The largest gain that leaves every sample below its format's full scale; never
    // below 1, as the gain never lowers.
    double headroom() const {
        double ceiling = 32766.0;
        with_sample_type(_fmt, [&]<class T>(T) { ceiling = Pcm<T>::ceiling16; });
        double const m = magnitude();
        return m > 0 ? std::max(1.0, ceiling / m) : std::numeric_limits<double>::infinity();
    }

    // Writes the samples into dst times a gain that starts at from and grows by the same
    // step after each sample, the channels of one instant one after the other.
    void scale(char* dst, double from, double to) const {
        std::memcpy(dst, _data, _size);
        double const step = (to - from) / static_cast<double>((_size + _bytes - 1) / _bytes);
        with_sample_type(_fmt, [&]<class T>(T) {
            double running = from;
            for (size_t n = 0; n < _per_plane; ++n)
                for (size_t p = 0; p < _planes; ++p, running += step) {
                    size_t const i = p * _per_plane + n;
                    store<T>(dst, i, Pcm<T>::sample(Pcm<T>::value(load<T>(_data, i)) * running));
                }
        });
    }

    size_t size() const { return _size; }

private:
    double magnitude() const {
        double peak = 0;
        with_sample_type(_fmt, [&]<class T>(T) {
            for (size_t i = 0; i < _planes * _per_plane; ++i)
                peak = std::max(peak, std::abs(Pcm<T>::value(load<T>(_data, i))) * Pcm<T>::to16);
        });
        return peak;
    }

    char const* _data = nullptr;
    size_t _size = 0;
    AVSampleFormat _fmt = AV_SAMPLE_FMT_NONE;
    size_t _bytes = 1;
    size_t _planes = 1;
    size_t _per_plane = 0;
};

}  // namespace

AudioGain::AudioGain() : PcmMeter(log_audiogain) {}

bool AudioGain::accepts(AVSampleFormat fmt) const {
    bool known = false;
    with_sample_type(fmt, [&](auto) { known = true; });
    return known;
}

std::optional<std::string> AudioGain::option(const std::string& key) const {
    auto const it = _options.find(key);
    if (it == _options.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

// The options read as the C library reads numbers: the leading number counts.
void AudioGain::read_options() {
    if (auto const v = option("noise"))
        _noise = static_cast<uint16_t>(std::strtol(v->c_str(), nullptr, 10));
    if (auto const v = option("limit"))
        _limit = std::strtod(v->c_str(), nullptr);
    if (auto const v = option("step"))
        _step = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
    // Without a window there is nothing to average; an endless target gives an endless gain.
    if (_step < 1) {
        log(log_audiogain, WARNING, _name, ": option step ", _step, " is below 1, 1 is used");
        _step = 1;
    }
    if (!std::isfinite(_limit)) {
        log(log_audiogain, WARNING, _name, ": option limit ", _limit, " is not a number, 0.25 is used");
        _limit = 0.25;
    }
}

void AudioGain::first_packet(const command::MediaPacket*) {
    read_options();
    if (auto channel = _ctx->channel())
        pass_command(channel);
    pass_command(_ctx);
}

void AudioGain::default_handler(const MessageBase* m) {
    if (goes_by<command::AudioStreamInfo>(*m))
        pass_command(m);
}

void AudioGain::handler(const command::EndOfStream* eos) {
    if (goes_by<command::AudioStreamInfo>(*eos))
        return pass_command(eos);
    PcmMeter::handler(eos);
}

void AudioGain::handler(const command::MediaPacket* pkt) {
    ++_pkt_count;
    if (!measurable(pkt))
        return pass_command(pkt);
    Samples const samples(*pkt);
    if (_count < _step)
        return calibrate(pkt, samples.peak());
    if (_count == _step)
        end_calibration();
    adjust(pkt, samples.peak(), samples.headroom());
}

// Until the window is full the sound passes as it came, and the status says so from the
// first packet on, with the mean of the peaks so far.
void AudioGain::calibrate(const command::MediaPacket* pkt, int16_t peak) {
    _maxValue = std::max(_maxValue, peak);
    _vec_value.push_back(peak);
    _av_que.push_back(static_cast<double>(peak) / _step);
    // The running mean, for the status only: the end of the calibration takes it anew.
    _average += (peak - _average) / static_cast<double>(_vec_value.size());
    tell_status(1.0, peak, _average);
    emit_scaled(pkt, 1.0, 1.0);
    ++_count;
}

void AudioGain::tell_status(double gain, int16_t peak, double average) {
    char status[2048];
    std::snprintf(status, sizeof status, "gain=%f max_value=%f max_value_average=%f volume_max=%f", gain,
                  static_cast<double>(peak), average, 32767.0 * _limit);
    set_status(status);
}

void AudioGain::end_calibration() {
    _average = std::accumulate(_vec_value.begin(), _vec_value.end(), 0.0) / static_cast<double>(_vec_value.size());
    _vec_value.clear();
    _count = _step + 1;
}

void AudioGain::adjust(const command::MediaPacket* pkt, int16_t peak, double headroom) {
    _maxValue = std::max(_maxValue, peak);
    double const share = static_cast<double>(peak) / _step;
    _average += share - _av_que.front();
    _av_que.push_back(share);
    _av_que.pop_front();

    double const target = 32767.0 * _limit;
    if (_pkt_count > _step) {
        _pkt_count = 0;
        log(log_audiogain, DEBUG, "volume in: ", peak, ", volume out: ", _maxValue, ", volume max: ", target,
            ", average volume max: ", _average);
    }
    // Sound that returns after a silence meets a mean lowered by it: the gain is held where
    // the packet's peak stays below full scale, from the ramp's start on.
    double const g = std::min(gain(), headroom);
    tell_status(g, peak, _average);
    emit_scaled(pkt, std::min(_last_gain, headroom), g);
    _last_gain = g;
}

// Raises the mean peak to the target, never lowers it, and leaves audio below the noise
// floor (or without any level) alone.
double AudioGain::gain() const {
    double const target = 32767.0 * _limit;
    if (_average < static_cast<double>(_noise) || _average <= 0)
        return 1.0;
    return target > _average ? target / _average : 1.0;
}

void AudioGain::emit_scaled(const command::MediaPacket* pkt, double from, double to) {
    Samples const samples(*pkt);
    boost::intrusive_ptr<command::MediaPacketImpl> out(
        new command::MediaPacketImpl(_ctx, samples.size(), pkt->dts(), true, 0));
    samples.scale(out->data_storage(), from, to);
    pass_command(out);
}

}  // namespace zq::korvalis::tessaline
