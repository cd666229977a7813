// An FFmpeg packet that points at a message's bytes without copying them, for the decoders.
#pragma once

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::details {

// An FFmpeg packet that points at a message's bytes without copying them (the message
// keeps its 64 bytes of padding), with its timestamps, duration and key flag. It must not
// outlive the message; decoders copy what they keep.
ffmpeg::PacketPtr borrow_packet(const command::MediaPacket* pkt);

}  // namespace zq::korvalis::tessaline::details
