// An FFmpeg packet that points at a message's bytes without copying them, for the decoders.
#include "tessaline/borrowedpacket.hpp"

#include <new>

namespace zq::korvalis::tessaline::details {

ffmpeg::PacketPtr borrow_packet(const command::MediaPacket* pkt) {
    ffmpeg::PacketPtr p(av_packet_alloc());
    if (!p)
        throw std::bad_alloc();
    auto const [data, size] = pkt->data();
    p->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    p->size = static_cast<int>(size);
    if (pkt->is_keyframe())
        p->flags |= AV_PKT_FLAG_KEY;
    p->dts = pkt->dts();
    p->pts = pkt->dts() == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pkt->dts() + pkt->pts_offset();
    p->duration = pkt->duration();
    return p;
}

}  // namespace zq::korvalis::tessaline::details
