// Copies a raw picture into a new packet on another stream, laid out to be drawn into.
#pragma once

#include <cstdint>
#include <optional>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

// A new packet on another stream holding a copy of a raw picture, with the copy's planes
// laid out to be drawn into; the dts and key-frame flag are the picture's, the pts offset 0.
struct PictureCopy {
    // Nothing when the picture does not match the stream it goes to (format, size) or
    // holds fewer bytes than such a picture.
    static std::optional<PictureCopy> make(const command::MediaPacket& pkt, const command::VideoStreamInfo& in,
                                           boost::intrusive_ptr<const command::VideoStreamInfo> const& out);

    boost::intrusive_ptr<command::MediaPacketImpl> packet;
    uint8_t* data[4] = {};
    int linesize[4] = {};
};

}  // namespace zq::korvalis::tessaline
