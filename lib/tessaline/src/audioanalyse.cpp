// AudioAnalyse: tells programme audio from noise and white noise by the autocorrelation of recent PCM.
#include "tessaline/audioanalyse.hpp"

#include <cmath>
#include <cstdio>

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_audioanalyse("audioanalyse");
using namespace utility::logger;

}  // namespace

uint32_t details::AudioAnalyseContext::bitrate() const {
    return freq() * layout().nchannels() * static_cast<uint32_t>(av_get_bytes_per_sample(sample_fmt()));
}

AudioAnalyse::AudioAnalyse() : PcmMeter(log_audioanalyse) {}

boost::intrusive_ptr<const details::PcmContext> AudioAnalyse::make_context(
    boost::intrusive_ptr<const command::AudioStreamInfo> const& src) const {
    return new details::AudioAnalyseContext(src, _name);
}

void AudioAnalyse::handler(const command::MediaPacket* pkt) {
    if (!measurable(pkt))
        return;
    ++_pkt_count;
    auto const [data, size] = pkt->data();
    measure(data, size / 2);
    update_average();
    log(log_audioanalyse, DEBUG, "average=", _average);
    std::string text = status();
    log(log_audioanalyse, DEBUG, "status=", text);
    set_status(std::move(text));
}

// The coefficient multiplies the raw samples, not their deviations from the mean, so a
// signal with an offset reads above 1.
void AudioAnalyse::measure(char const* data, size_t n) {
    _mu = 0;
    _sigma = 0;
    _r = 0;
    if (n == 0)
        return;
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += details::s16_at(data, i);
    _mu = static_cast<float>(sum / static_cast<double>(n));
    double deviation = 0;
    for (size_t i = 0; i < n; ++i) {
        double const d = details::s16_at(data, i) - _mu;
        deviation += d * d;
    }
    _sigma = static_cast<float>(std::sqrt(deviation / static_cast<double>(n)));
    if (n < 4 || _sigma == 0)
        return;
    double lagged = 0;
    for (size_t i = 0; i + 3 < n; ++i)
        lagged += static_cast<double>(details::s16_at(data, i)) * details::s16_at(data, i + 3);
    double const sigma = _sigma;
    _r = lagged / (static_cast<double>(n - 3) * sigma * sigma);
}

// The first 100 packets sum their coefficients and take the mean at the 100th; from
// then on the mean moves by one packet in, one packet out.
void AudioAnalyse::update_average() {
    double const q = _r / window;
    _av_que.push_back(q);
    if (_pkt_count <= window) {
        _average += _r;
        if (_pkt_count == window)
            _average /= window;
        return;
    }
    _average += q - _av_que.front();
    _av_que.pop_front();
}

std::string AudioAnalyse::status() const {
    std::string kind = _average >= 0.6 ? "NORMAL AUDIO" : _average >= 0.2 ? "NOISE AUDIO" : "WHITE NOISE";
    if (_mu == 0)
        kind += " silence ";
    char text[2048];
    std::snprintf(text, sizeof text, "autocorrelation=%f status=%s", static_cast<double>(static_cast<float>(_average)),
                  kind.c_str());
    return text;
}

}  // namespace zq::korvalis::tessaline
