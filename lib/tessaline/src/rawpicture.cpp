// Raw pictures: their byte rate, and packets made of decoded frames and frames of packets.
#include "tessaline/rawpicture.hpp"

#include <cstddef>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "tessaline/command/mediaframe.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/graphframes.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

// Rows are sized without padding, and the result is in bytes a second: 1920x1080 yuv420p takes
// 3110400 bytes, so 25/1 gives 77760000. Multiplying before dividing keeps fractional rates exact
// until the final truncation.
uint32_t raw_picture_bitrate(AVPixelFormat fmt, int width, int height, command::rational_type fps) {
    int const size = av_image_get_buffer_size(fmt, width, height, 1);
    // A format without a plain memory layout gives a negative size, and a rate of zero or less has
    // no meaning: both yield 0.
    if (size <= 0 || fps.numerator() <= 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(size) * static_cast<uint64_t>(fps.numerator()) /
                                 static_cast<uint64_t>(fps.denominator()));
}

namespace {

utility::logger::category log_rawpicture("rawpicture");

// Runs when the last reference to the buffer goes, and gives back the packet reference
// packet_buffer took.
void release_packet(void* opaque, uint8_t*) {
    intrusive_ptr_release(static_cast<command::MediaPacket const*>(opaque));
}

}  // namespace

// Wraps the packet's bytes without copying them; the buffer keeps the packet alive. The caller
// owns the returned reference, which is null when the allocation fails.
AVBufferRef* packet_buffer(command::MediaPacket const& pkt) {
    auto const [data, size] = pkt.data();
    AVBufferRef* const buf = av_buffer_create(reinterpret_cast<uint8_t*>(const_cast<char*>(data)), size, release_packet,
                                              const_cast<command::MediaPacket*>(&pkt), AV_BUFFER_FLAG_READONLY);
    // Counted only on success: without a buffer, release_packet would never run to give the
    // reference back.
    if (buf)
        intrusive_ptr_add_ref(&pkt);
    return buf;
}

// Planes end at the first null pointer. Both the address and the line size must be multiples of
// the CPU's alignment, so that every row starts aligned: at 32, a line size of 1920 passes and 720
// does not.
bool aligned_planes(uint8_t* const data[4], int const linesize[4]) {
    auto const align = av_cpu_max_align();
    for (int i = 0; i < 4 && data[i]; ++i)
        if (reinterpret_cast<uintptr_t>(data[i]) % align != 0 || static_cast<size_t>(linesize[i]) % align != 0)
            return false;
    return true;
}

boost::intrusive_ptr<command::MediaPacket const> packed_picture(command::MediaFrame const& frame,
                                                                std::string_view who) {
    AVFrame const* f = frame.get_frame();
    auto const* stream = video_of(frame.stream().get());
    auto const fmt = static_cast<AVPixelFormat>(f->format);
    // Hardware surfaces have no size in plain memory, so libavutil answers with a negative error
    // here.
    bool const packable = av_image_get_buffer_size(fmt, f->width, f->height, 1) >= 0;
    if (stream && packable && fmt == stream->pix_fmt() && f->width == static_cast<int>(stream->width()) &&
        f->height == static_cast<int>(stream->height()))
        return details::picture_packet(frame.stream(), f, f->pts, true);
    // Null for a format libavutil does not know, hence the fallback texts below.
    char const* const name = av_get_pix_fmt_name(fmt);
    if (!stream)
        utility::logger::limited(log_rawpicture, utility::logger::ERROR, who,
                                 ": a decoded picture without a video stream, dropped");
    else if (!packable)
        utility::logger::limited(log_rawpicture, utility::logger::ERROR, who, ": pictures in ",
                                 name ? name : "an unknown format",
                                 " (a hardware surface) are dropped: decode in software in front of it");
    else
        utility::logger::limited(log_rawpicture, utility::logger::ERROR, who, ": a picture in ",
                                 name ? name : "an unknown format", " of ", f->width, "x", f->height,
                                 " does not match its stream ", stream->name(), " (", stream->width(), "x",
                                 stream->height(), "), dropped");
    return nullptr;
}

}  // namespace zq::korvalis::tessaline
