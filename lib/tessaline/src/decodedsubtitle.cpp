// Finds the decoded subtitle a packet holds, through any delegates, or none for another packet.
#include "tessaline/decodedsubtitle.hpp"

namespace zq::korvalis::tessaline::details {

const AVSubtitle* decoded_subtitle(const command::MediaPacket* pkt) {
    while (auto const* d = dynamic_cast<const command::MediaPacketDelegate*>(pkt))
        pkt = d->packet().get();
    if (!dynamic_cast<const command::SubtitlePacket*>(pkt) || pkt->data().second < sizeof(AVSubtitle))
        return nullptr;
    return reinterpret_cast<const AVSubtitle*>(pkt->data().first);
}

}  // namespace zq::korvalis::tessaline::details
