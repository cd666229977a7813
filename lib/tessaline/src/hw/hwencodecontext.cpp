// The hardware encoder's output description: H.264 with the encoder's parameters and parameter sets.
#include "tessaline/hw/hwencodecontext.hpp"

#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::details {

HWEncodeContext::HWEncodeContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name,
                                 std::string codec)
    : HWVideoStreamInfo(std::move(src), std::move(name)), _codecname(std::move(codec)) {
    static ffmpeg::Init const init;
    Params.bUseHWLib = true;
    Params.nTargetUsage = MFX_TARGETUSAGE_BALANCED;
    Params.CodecId = MFX_CODEC_AVC;
    Params.ColorFormat = MFX_FOURCC_YV12;
    Params.memType = MemType::SYSTEM_MEMORY;
}

}  // namespace zq::korvalis::tessaline::details
