// The parts of a message that name its channel or its stream.
#pragma once

#include <boost/intrusive_ptr.hpp>

namespace zq::korvalis::tessaline::command {

class Channel;
class StreamInfo;

// The part of a message that names its channel.
class FromChannel {
public:
    virtual boost::intrusive_ptr<Channel const> channel() const = 0;

protected:
    ~FromChannel() = default;
};

// The part of a stream-bound message that names its stream (and through it its channel).
class FromStream : public FromChannel {
public:
    virtual boost::intrusive_ptr<StreamInfo const> stream() const = 0;
    boost::intrusive_ptr<Channel const> channel() const override;

protected:
    ~FromStream() = default;
};

}  // namespace zq::korvalis::tessaline::command
