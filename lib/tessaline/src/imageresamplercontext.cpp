// The output description of ImageResampler, which owns its scaler.
#include "tessaline/imageresamplercontext.hpp"

#include "tessaline/rawpicture.hpp"

namespace zq::korvalis::tessaline::details {

// Takes the source stream and start offset from the first packet, and derives the output's bitrate
// from its own pixel format and size at the source's frame rate.
ImageResamplerContext::ImageResamplerContext(std::string streamname, const command::MediaPacket* first)
    : _streamname(std::move(streamname)),
      _srcstream(boost::dynamic_pointer_cast<const command::VideoStreamInfo>(first->stream())),
      _start_pts_offset(static_cast<uint64_t>(first->pts_offset())) {}

// The first packet's stream must be a VideoStreamInfo: the constructor's cast gives null for
// another type, and fps() is read through it.
uint32_t ImageResamplerContext::bitrate() const {
    return raw_picture_bitrate(_PixelFormat, static_cast<int>(_width), static_cast<int>(_height), _srcstream->fps());
}

}  // namespace zq::korvalis::tessaline::details
