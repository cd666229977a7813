// The mapping between a channel's stream time and the wall clock, learnt from its TimeSync messages.
#pragma once

#include <map>
#include <optional>
#include <utility>

#include "tessaline/command/timesync.hpp"
#include "tessaline/command/types.hpp"

namespace zq::korvalis::tessaline {

// The mapping between a channel's stream time and the wall clock, learnt from its
// TimeSync messages: the first one fixes a start point (a stream time and its wall
// clock); minute samples of later ones move it along now and then. Not thread-safe.
class TimeReference {
public:
    static constexpr size_t samples_per_move = 11;

    // Takes a TimeSync that arrived at wall clock now_us; true for the first one.
    bool update(command::TimeSync const& sync, command::ts_type now_us);
    // Takes a sample of the latest TimeSync; every samples_per_move samples the start
    // point moves to their median.
    void sample(command::ts_type now_us);

    // True once there is a start point and the latest TimeSync gave its time base.
    bool ready() const { return _realtime_offset && _last_tb; }
    // The wall clock in microseconds of stream time t counted in tb; needs ready().
    command::ts_type wall_us(command::ts_type t, command::timebase_type tb) const;
    // The stream time in tb of a wall clock in microseconds; needs ready().
    command::ts_type stream_time(command::ts_type wall_us, command::timebase_type tb) const;
    // The same as wall_us, counted from the channel's own start rather than the start
    // point (for comparison in the log).
    command::ts_type wall_from_channel_start_us(command::ts_type t, command::timebase_type tb) const;

    command::ts_type last_ts() const { return _last_ts; }
    command::ts_type last_pts() const { return _last_pts; }
    std::optional<command::timebase_type> last_tb() const { return _last_tb; }
    // The wall clock of the start point, in microseconds; needs ready().
    command::ts_type start_point_wall_us() const { return _current_spoint + *_realtime_offset; }

private:
    void calculate_new_start_point();

    command::ts_type _last_ts = 0;   // start_ts of the latest TimeSync (µs)
    command::ts_type _last_pts = 0;  // start_pts of the latest TimeSync
    std::optional<command::timebase_type> _last_tb;
    command::ts_type _channel_start = 0;       // the channel's start (µs)
    command::ts_type _channel_start_pts = 0;   // start_pts of the first TimeSync
    command::ts_type _current_spoint = 0;      // the start point's channel time (µs)
    command::ts_type _current_spoint_pts = 0;  // the start point's stream time, in the latest time base
    // Wall clock minus channel time, fixed by the first TimeSync.
    std::optional<command::ts_type> _realtime_offset;
    // (TimeSync start_ts, its age when sampled) -> its start_pts
    std::map<std::pair<command::ts_type, command::ts_type>, command::ts_type> _timesyncs;
};

}  // namespace zq::korvalis::tessaline
