// The Stop message: the end of a channel.
#pragma once

#include <ostream>

#include "tessaline/command/channel.hpp"

namespace zq::korvalis::tessaline::command {

// The end of a channel; the channel may be absent.
class Stop : public Message<Stop, MessageBase>, public FromChannel {
public:
    explicit Stop(boost::intrusive_ptr<Channel const> channel) : _channel(std::move(channel)) {}

    bool is_control() const override { return true; }

    boost::intrusive_ptr<Channel const> channel() const override { return _channel; }

    void output(std::ostream& os) const override;

private:
    boost::intrusive_ptr<Channel const> _channel;
};

}  // namespace zq::korvalis::tessaline::command
