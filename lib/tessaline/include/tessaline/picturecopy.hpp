// Copies a raw picture or a decoded frame into a new message on another stream, laid out to be drawn into.
#pragma once

#include <cstdint>
#include <optional>

#include "tessaline/command/mediaframe.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

// A new picture on another stream holding a copy of a raw picture or of a decoded frame,
// in the same form, with the copy's planes laid out to be drawn into before it is passed
// on. A packet's copy has the picture's dts and key-frame flag and pts offset 0; a frame's
// copy has all the frame's properties.
struct PictureCopy {
    // Nothing when the picture does not match the stream it goes to (format, size) or
    // holds fewer bytes than such a picture.
    static std::optional<PictureCopy> make(const command::MediaPacket& pkt, const command::VideoStreamInfo& in,
                                           boost::intrusive_ptr<const command::VideoStreamInfo> const& out);
    // Nothing for a hardware surface or a frame whose format or size is not out's.
    static std::optional<PictureCopy> make(const command::MediaFrame& frame, const command::VideoStreamInfo& in,
                                           boost::intrusive_ptr<const command::VideoStreamInfo> const& out);

    boost::intrusive_ptr<const MessageBase> picture;
    uint8_t* data[4] = {};
    int linesize[4] = {};
};

}  // namespace zq::korvalis::tessaline
