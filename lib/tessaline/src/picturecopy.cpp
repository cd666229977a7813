// Copies a raw picture or a decoded frame into a new message on another stream, laid out to be drawn into.
#include "tessaline/picturecopy.hpp"

#include <new>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline {

// Duplicates one picture, either packed raw bytes or a decoded frame, into a new message on the
// stream out and returns it with plane pointers and line sizes for drawing. Neither overload
// converts: if format or dimensions differ from those of out, the result is nullopt. The source is
// only read.
std::optional<PictureCopy> PictureCopy::make(const command::MediaPacket& pkt, const command::VideoStreamInfo& in,
                                             boost::intrusive_ptr<const command::VideoStreamInfo> const& out) {
    auto const fmt = out->pix_fmt();
    int const w = static_cast<int>(out->width());
    int const h = static_cast<int>(out->height());
    // Alignment 1 means rows without padding, and the plane layouts below use the same: 1920x1080
    // in yuv420p takes 3110400 bytes, with lines of 1920, 960 and 960. A negative result means the
    // format or size is invalid.
    int const size = av_image_get_buffer_size(fmt, w, h, 1);
    auto const [data, length] = pkt.data();
    if (size < 0 || in.pix_fmt() != fmt || in.width() != out->width() || in.height() != out->height() ||
        length < static_cast<size_t>(size))
        return std::nullopt;
    PictureCopy copy;
    boost::intrusive_ptr<command::MediaPacketImpl> packet(new command::MediaPacketImpl(
        out, static_cast<size_t>(size), pkt.dts(), pkt.is_keyframe(), 0, command::MediaPacketImpl::written_whole));
    copy.picture = packet;
    const uint8_t* src[4];
    int src_lines[4];
    // Just computes plane pointers into the packet; nothing is written through the const_cast.
    av_image_fill_arrays(const_cast<uint8_t**>(src), src_lines, reinterpret_cast<const uint8_t*>(data), fmt, w, h, 1);
    av_image_fill_arrays(copy.data, copy.linesize, reinterpret_cast<uint8_t*>(packet->data_storage()), fmt, w, h, 1);
    av_image_copy(copy.data, copy.linesize, src, src_lines, fmt, w, h);
    return copy;
}

std::optional<PictureCopy> PictureCopy::make(const command::MediaFrame& frame, const command::VideoStreamInfo&,
                                             boost::intrusive_ptr<const command::VideoStreamInfo> const& out) {
    AVFrame const* src = frame.get_frame();
    if (src->hw_frames_ctx || src->format != out->pix_fmt() || src->width != static_cast<int>(out->width()) ||
        src->height != static_cast<int>(out->height()))
        return std::nullopt;
    ffmpeg::FramePtr copy(av_frame_alloc());
    if (!copy)
        throw std::bad_alloc();
    // av_frame_get_buffer sizes its planes from these three, so they have to be set first.
    copy->format = src->format;
    copy->width = src->width;
    copy->height = src->height;
    if (av_frame_get_buffer(copy.get(), 0) < 0 || av_frame_copy(copy.get(), src) < 0 ||
        av_frame_copy_props(copy.get(), src) < 0)
        return std::nullopt;
    PictureCopy result;
    // The message holds the only other reference to the new buffers, and nobody sees it
    // before it is drawn into and passed on.
    result.picture = new command::MediaFrame(out, copy.get());
    // The pointers stay valid after copy is released, because the message holds its own reference
    // to the buffers.
    for (int i = 0; i < 4; ++i) {
        result.data[i] = copy->data[i];
        result.linesize[i] = copy->linesize[i];
    }
    return result;
}

}  // namespace zq::korvalis::tessaline
