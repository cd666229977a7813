// Copies a raw picture into a new packet on another stream, laid out to be drawn into.
#include "tessaline/picturecopy.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline {

std::optional<PictureCopy> PictureCopy::make(const command::MediaPacket& pkt, const command::VideoStreamInfo& in,
                                             boost::intrusive_ptr<const command::VideoStreamInfo> const& out) {
    auto const fmt = out->pix_fmt();
    int const w = static_cast<int>(out->width());
    int const h = static_cast<int>(out->height());
    int const size = av_image_get_buffer_size(fmt, w, h, 1);
    auto const [data, length] = pkt.data();
    if (size < 0 || in.pix_fmt() != fmt || in.width() != out->width() || in.height() != out->height() ||
        length < static_cast<size_t>(size))
        return std::nullopt;
    PictureCopy copy;
    copy.packet = new command::MediaPacketImpl(out, static_cast<size_t>(size), pkt.dts(), pkt.is_keyframe(), 0,
                                               command::MediaPacketImpl::written_whole);
    const uint8_t* src[4];
    int src_lines[4];
    av_image_fill_arrays(const_cast<uint8_t**>(src), src_lines, reinterpret_cast<const uint8_t*>(data), fmt, w, h, 1);
    av_image_fill_arrays(copy.data, copy.linesize, reinterpret_cast<uint8_t*>(copy.packet->data_storage()), fmt, w, h,
                         1);
    av_image_copy(copy.data, copy.linesize, src, src_lines, fmt, w, h);
    return copy;
}

}  // namespace zq::korvalis::tessaline
