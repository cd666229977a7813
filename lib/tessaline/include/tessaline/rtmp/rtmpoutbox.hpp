// Packets on their way from an RTMP play filter's thread to the event loop that fans them out.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "tessaline/command/mediapacket.hpp"

namespace zq::korvalis::tessaline {

// The packets of one filter that the event loop has not fanned out yet. The loop takes
// them one by one from a single task, so that however far it falls behind its players,
// its queue holds one task per filter and a stop queued behind finds the loop at once.
// A loop that falls further behind than the limits drops what waits and takes up again
// at the next key frame, where the players' decoders can too.
class RtmpOutbox {
public:
    struct Limits {
        std::size_t packets = 512;  // several seconds of an ordinary stream
        std::size_t bytes = 32 << 20;
    };

    RtmpOutbox(std::string application, Limits const& limits);

    // Filter's thread. True when the caller is to post the task that drains the outbox:
    // none is pending.
    bool put(boost::intrusive_ptr<command::MediaPacket const> packet);
    // Event-loop thread: the oldest packet, or null when none waits; the drain then ends
    // and the next put asks for a new one.
    boost::intrusive_ptr<command::MediaPacket const> take();
    // Drops what waits: at a stop, the players' unsent live bytes are all that may go.
    void clear();

private:
    void drop_waiting();

    std::string const _application;
    Limits const _limits;
    std::mutex _mx;  // guards everything below; taken on the filter's and the loop's threads
    std::deque<boost::intrusive_ptr<command::MediaPacket const>> _packets;
    std::size_t _bytes = 0;
    bool _drain_pending = false;
    bool _awaiting_key = false;  // after a drop, until the next video key frame
};

}  // namespace zq::korvalis::tessaline
