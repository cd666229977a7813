// The hardware resampler's output description, which owns the video processing session.
#pragma once

#include <string>

#include "tessaline/hw/hwvideostreaminfo.hpp"
#include "tessaline/hw/vppresources.hpp"

namespace zq::korvalis::tessaline::details {

// The hardware image resampler's output stream: pictures of the configured size, and the
// video processing that makes them. The session lives as long as the description, so as
// long as the filter or any picture it made holds it.
class HWImageResamplerContext : public HWVideoStreamInfo {
public:
    struct Geometry {
        uint32_t width = 0;   // 0: the input's
        uint32_t height = 0;  // 0: the input's
        uint32_t crop_left = 0;
        uint32_t crop_top = 0;
        uint32_t crop_right = 0;
        uint32_t crop_bottom = 0;
        AVPixelFormat pix_fmt = AV_PIX_FMT_YUV420P;
    };

    // Sets the video processing up from the input's size to the geometry's; throws
    // std::runtime_error naming the step that failed ("InitParamsVPP ", "InitResources ").
    HWImageResamplerContext(std::string const& name, boost::intrusive_ptr<command::VideoStreamInfo const> src,
                            Geometry const& geometry);
    ~HWImageResamplerContext() override;

    // "yuv420p", "rgb" and "yuvy"; AV_PIX_FMT_NONE for any other name.
    static AVPixelFormat GetPixFmtByStr(std::string const& name);

    std::string codec() const override { return {}; }
    // Bytes, not bits, a second of pictures of the reported format takes.
    uint32_t bitrate() const override;
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }
    uint32_t width() const override { return _width; }
    uint32_t height() const override { return _height; }
    command::PixFmt pix_fmt() const override { return _PixelFormat; }

    // Written by the resampler's thread only.
    sFrameProcessor FrameProcessor;
    sMemoryAllocator Allocator;
    sVppInputParams Params;
    mfxVideoParam mfxParamsVideo = {};
    sAppResources Resources;
    // How pictures are copied into input surfaces [0] and out of output surfaces [1].
    mfxFrameInfo frameInfo[2] = {};
    // The surfaces of the picture in processing: input, output.
    mfxFrameSurface1* pSurf[2] = {};
    mfxSyncPoint syncPoint = nullptr;
    // The VPP asked for another output surface for the same input.
    bool isMultipleOut = false;

private:
    uint32_t _width;
    uint32_t _height;
    AVPixelFormat _PixelFormat;
};

}  // namespace zq::korvalis::tessaline::details
