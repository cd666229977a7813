// The hardware decoder's output description and the decode parameters chosen for its input codec.
#include "tessaline/hw/hwdecodecontext.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline::details {

// Describes the hardware decoder's output and picks the Media SDK codec from the stream's codec
// name. A name not listed gives 0, which HWVideoDecoder::start takes as a stream it cannot decode.
mfxU32 HWDecodeContext::video_type(std::string const& codec) {
    if (codec == "h264" || codec == "x264" || codec == "libx264")
        return MFX_CODEC_AVC;
    if (codec == "mpeg2video")
        return MFX_CODEC_MPEG2;
    return 0;
}

HWDecodeContext::HWDecodeContext(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name)
    : HWVideoStreamInfo(src, std::move(name)) {
    Params.bUseHWLib = true;
    Params.bOutput = true;
    // src was copied, not moved, into the base, so it can still be read here.
    Params.videoType = video_type(src->codec());
}

uint32_t HWDecodeContext::bitrate() const {
    return raw_bitrate(*this);
}

uint32_t HWDecodeContext::raw_bitrate(command::VideoStreamInfo const& s) {
    int const size =
        av_image_get_buffer_size(AV_PIX_FMT_YUV420P, static_cast<int>(s.width()), static_cast<int>(s.height()), 1);
    command::rational_type const rate = s.fps();
    // The size is negative when FFmpeg refuses the dimensions, and a zero rate would mean a
    // division by zero; such input gives 0.
    if (size <= 0 || rate.numerator() <= 0 || rate.denominator() <= 0)
        return 0;
    return static_cast<uint32_t>(size / (static_cast<double>(rate.numerator()) / rate.denominator()) * 0.125);
}

}  // namespace zq::korvalis::tessaline::details
