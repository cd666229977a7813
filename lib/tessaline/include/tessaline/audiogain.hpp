// AudioGain: automatic gain for one PCM stream, in any common sample format.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/pcmmeter.hpp"

namespace zq::korvalis::tessaline {

// Automatic gain for one stream of PCM. It first watches "step" packets unchanged to
// learn the typical packet peak, then keeps the mean peak of the last "step" packets and
// raises quiet audio so that this mean reaches "limit" of full scale, never attenuating
// and leaving audio below the "noise" floor alone, nor raising any sample to full scale.
// The gain moves by a linear ramp across each packet. Packets leave on the filter's own stream, in the source's sample
// format: 8-, 16- or 32-bit integers or floating point, packed or planar, all measured on the 16-bit scale that "noise"
// is given in.
class AudioGain : public PcmMeter {
public:
    AudioGain();

    // Stored as text and read at the first packet; later values have no effect.
    void set_option(const std::string& key, const std::string& value) { _options[key] = value; }

    using PcmMeter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    // What is not audio goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    bool accepts(AVSampleFormat fmt) const override;
    char const* accepted() const override { return "PCM of 8, 16 or 32 bits or floating point"; }
    void first_packet(const command::MediaPacket* pkt) override;
    void read_options();
    std::optional<std::string> option(const std::string& key) const;
    void calibrate(const command::MediaPacket* pkt, int16_t peak);
    void end_calibration();
    void tell_status(double gain, int16_t peak, double average);
    // headroom: the largest gain that leaves the packet's samples below full scale.
    void adjust(const command::MediaPacket* pkt, int16_t peak, double headroom);
    double gain() const;
    // A new packet of the filter's stream with the packet's samples times a gain that
    // runs from one value to the other.
    void emit_scaled(const command::MediaPacket* pkt, double from, double to);

    std::unordered_map<std::string, std::string> _options;
    int _count = 0;
    int _pkt_count = 0;
    int16_t _maxValue = 0;
    double _average = 0;
    uint16_t _noise = 100;
    double _limit = 0.25;
    int _step = 1000;
    double _last_gain = 1.0;
    // Each of the last _step peaks divided by _step.
    std::deque<double> _av_que;
    // The peaks of the calibration packets.
    std::vector<double> _vec_value;
};

}  // namespace zq::korvalis::tessaline
