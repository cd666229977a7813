// The Channel message (a name, a start time and a time base) and the channel of a stream's messages.
#include "tessaline/command/channel.hpp"

#include <sys/time.h>

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

namespace {

ts_type wall_clock_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<ts_type>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

boost::intrusive_ptr<Channel const> FromStream::channel() const {
    return stream()->channel();
}

void Channel::output(std::ostream& os) const {
    os << "channel(\"" << name() << "\" " << start_ts() << ' ' << tb() << ')';
}

ChannelImpl::ChannelImpl(std::string name, std::shared_ptr<SourceArrival const> arrival)
    : ChannelImpl(std::move(name), wall_clock_us(), timebase_type(1, 1000000)) {
    _arrival = std::move(arrival);
}

ChannelImpl::ChannelImpl(std::string name, ts_type start_ts, timebase_type tb)
    : _start_ts(start_ts), _tb(tb), _name(std::move(name)) {}

}  // namespace zq::korvalis::tessaline::command
