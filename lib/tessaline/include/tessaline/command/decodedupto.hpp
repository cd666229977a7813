// The DecodedUpTo message: how far a decoder of a sparse stream has read its input.
#pragma once

#include <limits>
#include <ostream>

#include "tessaline/command/channel.hpp"

namespace zq::korvalis::tessaline::command {

// Sent by a decoder whose output is sparse (subtitles) as it reads on: everything it owes
// for its input up to this time, in microseconds, has been sent. A filter that joins such
// a branch with a dense one (pictures) learns from it how long to wait, which the order
// of arrival cannot tell when the branches run on threads of their own.
class DecodedUpTo : public Message<DecodedUpTo, MessageBase>, public FromChannel {
public:
    // The input has ended: nothing more will come.
    static constexpr ts_type end = std::numeric_limits<ts_type>::max();

    DecodedUpTo(boost::intrusive_ptr<Channel const> channel, ts_type usec)
        : _channel(std::move(channel)), _usec(usec) {}

    ts_type usec() const { return _usec; }
    boost::intrusive_ptr<Channel const> channel() const override { return _channel; }

    void output(std::ostream& os) const override;

private:
    boost::intrusive_ptr<Channel const> _channel;
    ts_type _usec;
};

}  // namespace zq::korvalis::tessaline::command
