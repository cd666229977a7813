// ShiftTimestamps: moves every stream of a channel back by one common shift.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// A packet moved back by a shift in its own time base; a missing dts or pts stays missing.
class ShiftedPacket : public command::MediaPacketDelegate {
public:
    ShiftedPacket(MediaPktPtr const& pkt, command::ts_type shift);

    command::ts_type dts() const override { return _dts; }
    command::ts_offset_type pts_offset() const override { return _pts_offset; }

private:
    command::ts_type _dts;
    command::ts_offset_type _pts_offset;
};

// Moves every stream of a channel back by one common shift: the configured one, or the
// smallest decode time among the first packets.
class ShiftTimestamps : public Filter, public Handler<command::StreamInfo>, public Handler<command::MediaPacket> {
public:
    static constexpr size_t learning_packets = 100;
    // While no packet has a decode time nothing ends the learning; this many are held.
    static constexpr size_t held_limit = 10000;
    static constexpr command::ts_type learn = -1;

    // shift in microseconds, or learn.
    explicit ShiftTimestamps(command::ts_type shift);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;

    struct ShiftInfo {
        explicit ShiftInfo(command::timebase_type const& stream_tb) : tb(stream_tb) {}
        void set_shift(command::ts_type s) { shift = s; }

        std::optional<command::ts_type> shift;  // in the stream's time base
        command::timebase_type tb;
    };

private:
    using shifts_map = std::unordered_map<std::string, ShiftInfo>;

    shifts_map::iterator add_stream_shift(std::string const& name, command::timebase_type const& tb);
    void learn_shift(MediaPktPtr const& pkt);
    void release_held();
    void process_packet(MediaPktPtr const& pkt);
    void pass_scte(MediaPktPtr const& pkt, command::ts_type shift);

    std::optional<command::ts_type> _shift;  // microseconds
    bool _shift_is_set;
    bool _shift_info_updated = false;
    shifts_map _stream_shifts;
    std::vector<MediaPktPtr> _packets_que;
};

}  // namespace zq::korvalis::tessaline
