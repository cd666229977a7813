// The hardware decoder's output description and the decode parameters chosen for its input codec.
#pragma once

#include "tessaline/hw/decodingpipeline.hpp"
#include "tessaline/hw/hwvideostreaminfo.hpp"

namespace zq::korvalis::tessaline::details {

// The hardware decoder's output stream: raw planar 4:2:0 pictures of the input's geometry,
// and the decoder parameters chosen for the input's codec.
class HWDecodeContext : public HWVideoStreamInfo {
public:
    HWDecodeContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name);

    std::string codec() const override { return {}; }
    // The bytes a second of raw pictures takes, in 1/8 units as the engine counts them.
    uint32_t bitrate() const override;
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }

    // The Media SDK codec of an FFmpeg codec name; 0 for one the hardware does not decode.
    static mfxU32 video_type(std::string const& codec);
    // The bytes a second of raw planar 4:2:0 pictures of the stream takes, in 1/8 units.
    static uint32_t raw_bitrate(command::VideoStreamInfo const& s);

    sDecodeInputParams Params;
    // The dts of the first key frame, in the input time base: the base of every output time.
    int64_t first_pts = 0;
};

}  // namespace zq::korvalis::tessaline::details
