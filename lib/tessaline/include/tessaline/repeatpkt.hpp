// RepeatPkt: a packet re-stamped with a dts and pts offset of its own.
#pragma once

#include "tessaline/command/mediapacket.hpp"

namespace zq::korvalis::tessaline {

// A packet re-stamped with a dts and pts offset of its own; payload, duration, key-frame
// flag and stream are the wrapped packet's.
class RepeatPkt : public command::MediaPacketDelegate {
public:
    RepeatPkt(MediaPktPtr const& packet, command::ts_type dts, command::ts_type pts_offset)
        : MediaPacketDelegate(packet), _dts(dts), _pts_offset(pts_offset) {}

    command::ts_type dts() const override { return _dts; }
    command::ts_offset_type pts_offset() const override { return _pts_offset; }

private:
    command::ts_type _dts;
    command::ts_type _pts_offset;
};

}  // namespace zq::korvalis::tessaline
