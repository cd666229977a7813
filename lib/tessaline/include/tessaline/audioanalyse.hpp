// AudioAnalyse: tells programme audio from noise and white noise by the autocorrelation of recent PCM.
#pragma once

#include <cstdint>
#include <deque>

#include "tessaline/pcmmeter.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// The analyser's description of its stream: 44100 Hz mono signed 16-bit, whatever the
// source is.
class AudioAnalyseContext : public PcmContext {
public:
    using PcmContext::PcmContext;

    uint32_t bitrate() const override;
    uint32_t freq() const override { return 44100; }
    command::AudioLayout layout() const override { return {1, command::AudioLayout::Channels{}}; }
    SampleFmt sample_fmt() const override { return AV_SAMPLE_FMT_S16; }
};

}  // namespace details

// Tells programme audio from noise in one stream of packed signed 16-bit PCM: the mean
// lag-3 autocorrelation of the last 100 packets reads "NORMAL AUDIO" from 0.6 on, "NOISE
// AUDIO" from 0.2 on, "WHITE NOISE" below, with " silence " for a packet of mean zero.
// The result is served as the "status" text. A leaf: no media leaves it.
class AudioAnalyse : public PcmMeter {
public:
    AudioAnalyse();

    void handler(const command::MediaPacket* pkt) override;
    using PcmMeter::handler;

private:
    static constexpr int window = 100;

    boost::intrusive_ptr<const details::PcmContext> make_context(
        boost::intrusive_ptr<const command::AudioStreamInfo> const& src) const override;
    // Mean, standard deviation and lag-3 coefficient of the packet.
    void measure(char const* data, size_t n);
    void update_average();
    std::string status() const;

    float _mu = 0;
    float _sigma = 0;
    double _r = 0;
    // One hundredth of the coefficient of each packet of the window.
    std::deque<double> _av_que;
    // The running sum during the first 100 packets, then the window's mean.
    double _average = 0;
    int64_t _pkt_count = 0;
};

}  // namespace zq::korvalis::tessaline
