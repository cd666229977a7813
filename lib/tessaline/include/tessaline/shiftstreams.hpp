// ShiftStreams: moves a channel's audio against its video by a shift operators change over HTTP.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// An audio packet with a new dts; the pts moves with it.
class ShiftStreamsPkt : public command::MediaPacketDelegate {
public:
    ShiftStreamsPkt(MediaPktPtr const& pkt, command::ts_type dts) : MediaPacketDelegate(pkt), _dts(dts) {}

    command::ts_type dts() const override { return _dts; }

private:
    command::ts_type _dts;
};

// Moves the audio of a channel against its video by a shift in milliseconds that an
// operator reads and changes over HTTP ("module"/name/"shift"/"get" or a number). Each
// audio stream's output only ever increases, also when the shift is lowered.
class ShiftStreams : public Filter, public Handler<command::MediaPacket> {
public:
    explicit ShiftStreams(command::ts_type shift_ms);

    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    void default_handler(const MessageBase* m) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;

private:
    void pass_packet(const command::MediaPacket* pkt, command::ts_type dts);

    // Guards _shift_ms and _last_passed_dts between the filter's thread and the
    // event-loop thread's HTTP commands; never held while emitting.
    std::mutex _m;
    command::ts_type _shift_ms;
    std::unordered_map<std::string, int64_t> _last_passed_dts;
};

}  // namespace zq::korvalis::tessaline
