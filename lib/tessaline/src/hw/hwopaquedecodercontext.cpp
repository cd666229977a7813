// The opaque decoder's output description, which owns the decoding pipeline, its device and allocator.
#include "tessaline/hw/hwopaquedecodercontext.hpp"

#include "tessaline/hw/hwdecodecontext.hpp"

namespace zq::korvalis::tessaline::details {

HWOpaqueDecoderContext::HWOpaqueDecoderContext(boost::intrusive_ptr<command::VideoStreamInfo const> src,
                                               std::string name)
    : HWVideoStreamInfo(src, std::move(name)) {
    Params.DecodeId = HWDecodeContext::video_type(src->codec());
    Params.eMode = TranscodingSample::Sink;
    Params.libType = MFX_IMPL_HARDWARE_ANY;
}

uint32_t HWOpaqueDecoderContext::bitrate() const {
    return HWDecodeContext::raw_bitrate(*this);
}

}  // namespace zq::korvalis::tessaline::details
