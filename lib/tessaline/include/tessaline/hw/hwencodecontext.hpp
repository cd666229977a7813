// The hardware encoder's output description: H.264 with the encoder's parameters and parameter sets.
#pragma once

#include <string>
#include <vector>

#include "tessaline/hw/encodingpipeline.hpp"
#include "tessaline/hw/hwvideostreaminfo.hpp"

namespace zq::korvalis::tessaline::details {

// The hardware encoder's output stream: H.264 of the input's geometry under the codec
// name the module was given, with the encoder parameters and parameter sets.
class HWEncodeContext : public HWVideoStreamInfo {
public:
    HWEncodeContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name, std::string codec);

    std::string codec() const override { return _codecname; }
    uint32_t bitrate() const override { return uint32_t{Params.nBitRate} * 125; }
    // The SPS then the PPS, Annex-B, at their own lengths; a copy that outlives the pipeline.
    std::pair<char const*, size_t> extradata() const override {
        return {reinterpret_cast<char const*>(_extradata.data()), _extradata.size()};
    }

    void set_extradata(std::vector<uint8_t> const& bytes) { _extradata = bytes; }

    sInputParams Params;

private:
    std::string _codecname;
    std::vector<uint8_t> _extradata;
};

}  // namespace zq::korvalis::tessaline::details
