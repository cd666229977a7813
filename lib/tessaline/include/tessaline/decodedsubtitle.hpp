// Finds the decoded subtitle a packet holds, through any delegates, or none for another packet.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tessaline/command/mediapacket.hpp"

namespace zq::korvalis::tessaline::details {

// The decoded subtitle a packet holds: a SubtitlePacket, or a delegate chain around one.
// Null for any other packet, whose bytes are not an AVSubtitle and must not be read as one.
const AVSubtitle* decoded_subtitle(const command::MediaPacket* pkt);

}  // namespace zq::korvalis::tessaline::details
