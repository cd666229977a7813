// The byte rate of raw pictures of a format and size at a picture rate.
#include "tessaline/rawpicture.hpp"

#include <cstddef>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

#include "tessaline/command/mediapacket.hpp"

namespace zq::korvalis::tessaline {

uint32_t raw_picture_bitrate(AVPixelFormat fmt, int width, int height, command::rational_type fps) {
    int const size = av_image_get_buffer_size(fmt, width, height, 1);
    if (size <= 0 || fps.numerator() <= 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(size) * static_cast<uint64_t>(fps.numerator()) /
                                 static_cast<uint64_t>(fps.denominator()));
}

namespace {

void release_packet(void* opaque, uint8_t*) {
    intrusive_ptr_release(static_cast<command::MediaPacket const*>(opaque));
}

}  // namespace

AVBufferRef* packet_buffer(command::MediaPacket const& pkt) {
    auto const [data, size] = pkt.data();
    AVBufferRef* const buf = av_buffer_create(reinterpret_cast<uint8_t*>(const_cast<char*>(data)), size, release_packet,
                                              const_cast<command::MediaPacket*>(&pkt), AV_BUFFER_FLAG_READONLY);
    if (buf)
        intrusive_ptr_add_ref(&pkt);
    return buf;
}

bool aligned_planes(uint8_t* const data[4], int const linesize[4]) {
    auto const align = av_cpu_max_align();
    for (int i = 0; i < 4 && data[i]; ++i)
        if (reinterpret_cast<uintptr_t>(data[i]) % align != 0 || static_cast<size_t>(linesize[i]) % align != 0)
            return false;
    return true;
}

}  // namespace zq::korvalis::tessaline
