// The mapping between a channel's stream time and the wall clock, learnt from its TimeSync messages.
#include "tessaline/timereference.hpp"

#include <iterator>

#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Anchors stream time to the wall clock and converts both ways. The first TimeSync fixes the
// channel start and its offset from the system clock; later ones refresh the last seen values,
// which sample() collects until there are enough to move the current start point. The conversions
// dereference the stored time base, and so need an earlier update().
utility::logger::category log_timereference("scte_scheduled");
using namespace utility::logger;
using tsconvert::microseconds;
using tsconvert::rescale;

}  // namespace

// Returns true just for the call that sets the offset; later calls refresh the last values and
// leave the anchors alone.
bool TimeReference::update(command::TimeSync const& sync, command::ts_type now_us) {
    _last_ts = sync.start_ts();
    _last_pts = sync.start_pts();
    _last_tb = sync.timebase();
    if (_realtime_offset)
        return false;
    auto const channel = sync.channel();
    _channel_start = channel ? tsconvert::to_us(channel->start_ts(), channel->tb()) : 0;
    _current_spoint = _channel_start;
    _realtime_offset = now_us - _channel_start;
    _channel_start_pts = _current_spoint_pts = sync.start_pts();
    log(log_timereference, VERBOSE, "Channel start:  ts: ", _channel_start, ", pts: ", _channel_start_pts,
        ", 1/1000000", ", offset: ", *_realtime_offset, ", system_time: ", now_us);
    return true;
}

void TimeReference::sample(command::ts_type now_us) {
    log(log_timereference, DEBUG, "add <", _last_ts, ", ", _last_pts, "> into buffer");
    // A repeated key keeps its first pts and does not bring the move nearer.
    _timesyncs.try_emplace({_last_ts, now_us - _last_ts}, _last_pts);
    if (_timesyncs.size() >= samples_per_move)
        calculate_new_start_point();
}

void TimeReference::calculate_new_start_point() {
    command::ts_type const median = std::next(_timesyncs.begin(), samples_per_move / 2)->second;
    _timesyncs.clear();
    if (!_last_tb)
        return;
    // The start point advances by the pts difference: with a 1/90000 time base, 180000 ticks add
    // 2000000 us.
    _current_spoint += rescale(median - _current_spoint_pts, *_last_tb, microseconds);
    _current_spoint_pts = median;
    log(log_timereference, VERBOSE, "new sup point= <", _current_spoint, ", ", _current_spoint_pts, ">");
}

command::ts_type TimeReference::wall_us(command::ts_type t, command::timebase_type tb) const {
    command::ts_type const start_point = rescale(_current_spoint_pts, *_last_tb, tb);
    return start_point_wall_us() + rescale(t - start_point, tb, microseconds);
}

command::ts_type TimeReference::stream_time(command::ts_type wall_us, command::timebase_type tb) const {
    return rescale(_current_spoint_pts, *_last_tb, tb) + rescale(wall_us - start_point_wall_us(), microseconds, tb);
}

// Measures from the fixed channel start, so moves of the current start point do not alter the
// result.
command::ts_type TimeReference::wall_from_channel_start_us(command::ts_type t, command::timebase_type tb) const {
    command::ts_type const start = rescale(_channel_start_pts, *_last_tb, tb);
    return _channel_start + *_realtime_offset + rescale(t - start, tb, microseconds);
}

}  // namespace zq::korvalis::tessaline
