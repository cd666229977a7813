// RelayedChannel: a module's own channel that tells whether the sources of the inputs it carries on gave nothing.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tessaline/command/channel.hpp"

namespace zq::korvalis::tessaline::command {

// The channel of a module that makes one of its own for what its inputs bring (Evergreen
// once its input takes over, MergeChannels): a filter downstream that asks whether the
// source gave nothing is told by the readers of those inputs, not by the module's door,
// where a stalled pipeline looks like silence. With several inputs the channel's source
// waits only while all of theirs wait, since the latest of their waits began; with an
// input that keeps no record, or before any input is relayed, it keeps none either.
class RelayedChannel : public ChannelImpl {
public:
    using ChannelImpl::ChannelImpl;

    // Adds an input's channel (null for a stream that has none); the same channel twice
    // counts once. Called by the module's thread, read by any other.
    void relay(boost::intrusive_ptr<Channel const> input);
    std::shared_ptr<SourceArrival const> arrival() const override;

private:
    mutable std::mutex _mx;
    std::vector<boost::intrusive_ptr<Channel const>> _inputs;
    bool _unknown = false;
};

}  // namespace zq::korvalis::tessaline::command
