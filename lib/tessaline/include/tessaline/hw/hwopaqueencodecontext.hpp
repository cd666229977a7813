// The opaque encoder's output description: H.264 with the encoder's parameter sets.
#pragma once

#include <string>
#include <vector>

#include "tessaline/hw/hwvideostreaminfo.hpp"
#include "tessaline/hw/transcodingpipeline.hpp"

namespace zq::korvalis::tessaline::details {

// The opaque encoder's output stream: H.264 of the decoded stream's geometry under the
// codec name the module was given, with the encoder's parameter sets.
class HWOpaqueEncodeContext : public HWVideoStreamInfo {
public:
    HWOpaqueEncodeContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name,
                          std::string codec);

    std::string codec() const override { return _codecname; }
    // Bytes a second.
    uint32_t bitrate() const override { return InputParams.nBitRate * 1000u >> 3; }
    // The SPS then the PPS, Annex-B, at their own lengths.
    std::pair<char const*, size_t> extradata() const override {
        return {reinterpret_cast<char const*>(_extradata.data()), _extradata.size()};
    }

    void set_extradata(std::vector<uint8_t> const& bytes) { _extradata = bytes; }

    TranscodingSample::sInputParams InputParams;

private:
    std::string _codecname;
    std::vector<uint8_t> _extradata;
};

}  // namespace zq::korvalis::tessaline::details
