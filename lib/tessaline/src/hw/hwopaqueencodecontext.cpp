// The opaque encoder's output description: H.264 with the encoder's parameter sets.
#include "tessaline/hw/hwopaqueencodecontext.hpp"

namespace zq::korvalis::tessaline::details {

HWOpaqueEncodeContext::HWOpaqueEncodeContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name,
                                             std::string codec)
    : HWVideoStreamInfo(std::move(src), std::move(name)), _codecname(std::move(codec)) {
    InputParams.libType = MFX_IMPL_HARDWARE_ANY;
    InputParams.eMode = TranscodingSample::Source;
    InputParams.EncodeId = MFX_CODEC_AVC;
}

}  // namespace zq::korvalis::tessaline::details
