#include "tessaline/audiogain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_audiogain("audiogain");
using namespace utility::logger;

// The largest sample magnitude; -32768 counts as 32767.
int16_t peak_of(const command::MediaPacket* pkt) {
    auto const [data, size] = pkt->data();
    int peak = 0;
    for (size_t i = 0; i < size / 2; ++i)
        peak = std::max(peak, std::abs(int{details::s16_at(data, i)}));
    return static_cast<int16_t>(std::min(peak, 32767));
}

}  // namespace

AudioGain::AudioGain() : PcmMeter(log_audiogain) {}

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

void AudioGain::handler(const command::MediaPacket* pkt) {
    ++_pkt_count;
    if (!measurable(pkt))
        return pass_command(pkt);
    int16_t const peak = peak_of(pkt);
    if (_count < _step)
        return calibrate(pkt, peak);
    if (_count == _step)
        end_calibration();
    adjust(pkt, peak);
}

void AudioGain::calibrate(const command::MediaPacket* pkt, int16_t peak) {
    _maxValue = std::max(_maxValue, peak);
    _vec_value.push_back(peak);
    _av_que.push_back(static_cast<double>(peak) / _step);
    emit_scaled(pkt, 1.0);
    ++_count;
}

void AudioGain::end_calibration() {
    _average = std::accumulate(_vec_value.begin(), _vec_value.end(), 0.0) / static_cast<double>(_vec_value.size());
    _vec_value.clear();
    _count = _step + 1;
}

void AudioGain::adjust(const command::MediaPacket* pkt, int16_t peak) {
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
    double const g = gain();
    char status[2048];
    std::snprintf(status, sizeof status, "gain=%f max_value=%f max_value_average=%f volume_max=%f", g,
                  static_cast<double>(peak), _average, target);
    set_status(status);
    emit_scaled(pkt, g);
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

void AudioGain::emit_scaled(const command::MediaPacket* pkt, double g) {
    auto const [data, size] = pkt->data();
    boost::intrusive_ptr<command::MediaPacketImpl> out(new command::MediaPacketImpl(_ctx, size, pkt->dts(), true, 0));
    char* dst = out->data_storage();
    size_t const whole = size / 2;
    double const step = (g - _last_gain) / static_cast<double>((size + 1) / 2);
    double running = _last_gain;
    for (size_t i = 0; i < whole; ++i, running += step) {
        double const x = details::s16_at(data, i) * running;
        // An overflowing sample lands one step inside the range.
        int16_t const s = x > 32767.0 ? 32766 : x < -32768.0 ? -32767 : static_cast<int16_t>(x);
        std::memcpy(dst + 2 * i, &s, sizeof s);
    }
    // A trailing byte is no whole sample: it goes unscaled.
    if (size % 2)
        dst[size - 1] = data[size - 1];
    pass_command(out);
}

}  // namespace zq::korvalis::tessaline
