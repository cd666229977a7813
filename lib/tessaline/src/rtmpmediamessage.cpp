// Writes an application's audio and video messages once for all its players.
#include "tessaline/rtmp/rtmpmediamessage.hpp"

#include "tessaline/rtmp/packetwriter.hpp"

namespace zq::korvalis::tessaline {

// Turns a message body into chunked bytes on first request and keeps them by chunk size, so that
// players who agree on the size are handed one buffer.
RtmpMediaMessage::RtmpMediaMessage(Params params) : _p(std::move(params)) {}

IBuffer::sptr RtmpMediaMessage::write(int header_size, std::uint32_t chunk_size, std::uint32_t ts) const {
    RTMP::Header h(header_size, chunk_stream(_p.type), int(ts));
    h.ms_id_ = 1;
    RTMP::PacketWriter w(h, _p.type, chunk_size);
    w.writeRawBytes(_p.body.data(), _p.body.size());
    return w.finish();
}

IBuffer::sptr RtmpMediaMessage::continued(std::uint32_t chunk_size) const {
    for (auto const& [size, bytes] : _continued)
        if (size == chunk_size)
            return bytes;
    // The 8-byte header carries a time delta, so _p.delta must be set here: RtmpFeed::message
    // leaves it empty for the first packet of a kind and after a step back in time.
    return _continued.emplace_back(chunk_size, write(8, chunk_size, *_p.delta)).second;
}

IBuffer::sptr RtmpMediaMessage::alone(std::uint32_t chunk_size, std::uint32_t ts) const {
    for (auto const& a : _alone)
        if (a.chunk_size == chunk_size && a.ts == ts)
            return a.bytes;
    auto bytes = write(12, chunk_size, ts);
    // With alone_kept entries held, further bytes are made and returned but not kept.
    if (_alone.size() < alone_kept)
        _alone.push_back({chunk_size, ts, bytes});
    return bytes;
}

}  // namespace zq::korvalis::tessaline
