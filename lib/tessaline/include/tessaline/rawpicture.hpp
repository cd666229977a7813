// Raw pictures: their byte rate, and packets made of decoded frames and frames of packets.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/intrusive_ptr.hpp>

#include "tessaline/command/types.hpp"

struct AVBufferRef;

namespace zq::korvalis::tessaline {

namespace command {
class MediaFrame;
class MediaPacket;
}  // namespace command

// The byte rate of raw pictures of that format and size (planes one after another, no
// row padding) at that picture rate; 0 for a format without a memory layout, such as a
// hardware surface.
uint32_t raw_picture_bitrate(AVPixelFormat fmt, int width, int height, command::rational_type fps);

// A read-only FFmpeg buffer over the packet's bytes that keeps the packet alive until
// FFmpeg lets go of it, so that a frame carries the packet's picture without a copy; null
// when FFmpeg cannot make one.
AVBufferRef* packet_buffer(command::MediaPacket const& pkt);

// Whether every plane and row of a picture starts where FFmpeg's own buffers would put
// it: only then is a picture handed on over a packet's bytes, since scalers and encoders
// read misaligned rows slower.
bool aligned_planes(uint8_t* const data[4], int const linesize[4]);

// The frame's picture as a raw-picture packet of the frame's stream (packed, a key frame
// at the frame's pts), for the modules that work on raw pictures. A hardware surface, or
// a frame whose format or size is not its stream's, has no such packet: who (the module)
// tells that at most once a second, with a count, and gets null.
boost::intrusive_ptr<command::MediaPacket const> packed_picture(command::MediaFrame const& frame, std::string_view who);

}  // namespace zq::korvalis::tessaline
