// The process-wide registry of RTMP applications that filters and players meet in.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/rtmp/rtmpfeed.hpp"

namespace zq::korvalis::tessaline {

class RtmpServer;

// What the RTMP play filters and the player connections share about one application.
// Touched on the event-loop thread only, which is what keeps it safe without a lock.
struct BroadcastInfo {
    std::vector<boost::weak_ptr<RtmpServer>> sinks;  // oldest first
    std::uint32_t max_sinks = 0;                     // 0: no limit
    bool evict_oldest = false;                       // at the limit, drop the oldest player
    boost::intrusive_ptr<command::StreamInfo const> video;
    boost::intrusive_ptr<command::StreamInfo const> audio;
    RtmpFeed feed;  // made with the streams
};

using Broadcasters = std::unordered_map<std::string, BroadcastInfo>;

// The process-wide registry of applications.
Broadcasters& broadcasters();

}  // namespace zq::korvalis::tessaline
