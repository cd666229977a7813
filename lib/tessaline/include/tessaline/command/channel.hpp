// The Channel message (a name, a start timestamp and its time base) and ChannelDelegate, a channel renamed.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "tessaline/command/fromstream.hpp"
#include "tessaline/command/types.hpp"
#include "tessaline/message.hpp"
#include "tessaline/sourcearrival.hpp"

namespace zq::korvalis::tessaline::command {

// A programme or input: a name, a start timestamp and the time base of that timestamp.
class Channel : public Message<Channel, MessageBase>, public FromChannel {
public:
    virtual ts_type start_ts() const = 0;
    virtual timebase_type tb() const = 0;
    virtual std::string name() const = 0;
    // The reader of a live input keeps it; none for a channel made by another kind.
    virtual std::shared_ptr<SourceArrival const> arrival() const { return nullptr; }
    bool is_control() const override { return true; }

    void output(std::ostream& os) const override;
    boost::intrusive_ptr<Channel const> channel() const override { return this; }
};

class ChannelImpl : public Channel {
public:
    // Starts at the wall clock, in microseconds.
    explicit ChannelImpl(std::string name, std::shared_ptr<SourceArrival const> arrival = nullptr);
    ChannelImpl(std::string name, ts_type start_ts, timebase_type tb);

    ts_type start_ts() const override { return _start_ts; }
    timebase_type tb() const override { return _tb; }
    std::string name() const override { return _name; }
    std::shared_ptr<SourceArrival const> arrival() const override { return _arrival; }

private:
    ts_type _start_ts;
    timebase_type _tb;
    std::string _name;
    std::shared_ptr<SourceArrival const> _arrival;
};

// Another channel under a new name; messages that refer to the delegate see that name.
class ChannelDelegate : public Channel {
public:
    ChannelDelegate(boost::intrusive_ptr<Channel const> channel, std::string name)
        : _channel(std::move(channel)), _name(std::move(name)) {}

    ts_type start_ts() const override { return _channel->start_ts(); }
    timebase_type tb() const override { return _channel->tb(); }
    std::string name() const override { return _name; }
    std::shared_ptr<SourceArrival const> arrival() const override { return _channel->arrival(); }

private:
    boost::intrusive_ptr<Channel const> _channel;
    std::string _name;
};

}  // namespace zq::korvalis::tessaline::command
