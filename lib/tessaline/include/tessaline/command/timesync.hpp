// The TimeSync message: the wall-clock time at which a stream timestamp passed.
#pragma once

#include <optional>
#include <ostream>

#include "tessaline/command/channel.hpp"

namespace zq::korvalis::tessaline::command {

// The wall-clock time in microseconds at which a stream timestamp passed.
class TimeSync : public Message<TimeSync, MessageBase>, public FromChannel {
public:
    TimeSync(boost::intrusive_ptr<Channel const> channel, ts_type const& start_ts, ts_type const& start_pts,
             std::optional<boost::rational<int>> timebase)
        : _channel(std::move(channel)), _start_ts(start_ts), _start_pts(start_pts), _timebase(timebase) {}

    ts_type start_ts() const { return _start_ts; }
    ts_type start_pts() const { return _start_pts; }
    std::optional<boost::rational<int>> timebase() const { return _timebase; }
    boost::intrusive_ptr<Channel const> channel() const override { return _channel; }
    bool is_control() const override { return true; }

    void output(std::ostream& os) const override;

private:
    boost::intrusive_ptr<Channel const> _channel;
    ts_type _start_ts;
    ts_type _start_pts;
    std::optional<boost::rational<int>> _timebase;
};

}  // namespace zq::korvalis::tessaline::command
