// The opaque decoder's output description, which owns the decoding pipeline, its device and allocator.
#pragma once

#include <memory>
#include <string>

#include "tessaline/hw/generalallocator.hpp"
#include "tessaline/hw/hwvideostreaminfo.hpp"
#include "tessaline/hw/transcodingpipeline.hpp"
#include "tessaline/hw/vaapiallocator.hpp"
#include "tessaline/hw/vaapidevice.hpp"

namespace zq::korvalis::tessaline::details {

// The opaque decoder's output stream: decoded surfaces of the input's geometry, which only
// an opaque encoder takes. It owns the decoding pipeline with its device and allocator, so
// they stay while an encoder joined to the pipeline, or a packet carrying one of its
// surfaces, still holds the description.
class HWOpaqueDecoderContext : public HWVideoStreamInfo {
public:
    HWOpaqueDecoderContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name);

    std::string codec() const override { return {}; }
    // The bytes a second of raw pictures takes, in 1/8 units as the engine counts them.
    uint32_t bitrate() const override;
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }

    // Null until the decoder has set the pipeline up.
    TranscodingSample::CTranscodingPipeline* getPipeline() const { return pPipeline.get(); }

    // The dts of the first key frame, in the input time base: the base of every output time.
    int64_t first_pts = 0;
    TranscodingSample::sInputParams Params;

    // Written by the decoder's thread at set-up; destroyed in reverse order, the display last.
    std::unique_ptr<CHWDevice> m_hwdev;
    std::unique_ptr<vaapiAllocatorParams> m_pAllocParam;
    std::unique_ptr<TranscodingSample::GeneralAllocator> m_pAllocator;
    std::unique_ptr<TranscodingSample::CTranscodingPipeline> pPipeline;
};

}  // namespace zq::korvalis::tessaline::details
