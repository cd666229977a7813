// One time-ordered packet queue per stream, released in common time windows.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "tessaline/fautils.hpp"

namespace utility::http {
class Server;
}

namespace zq::korvalis::tessaline {

// One time-ordered packet queue per stream name, released in common time windows: a
// packet leaves only once every stream has queued packets reaching its decode time, so
// no stream gets far ahead of the others downstream. Times are exact seconds through
// each stream's own time base; packets of equal time stay, in arrival order.
//
// No lock: the owner serialises every call.
class StreamsQueue {
public:
    using Emit = std::function<void(MediaPktPtr const&)>;

    // How many times a filter's queue budget its queues may hold before the earliest
    // packets leave regardless of the window: a stream that stops, or never starts,
    // must not let the others grow without bound.
    static constexpr size_t budget_factor = 4;

    // An empty queue for the name, unless it has one.
    void add_stream(std::string const& name);
    bool has_stream(std::string const& name) const { return _queues.contains(name); }
    // The packet must have a stream and a dts.
    void push(MediaPktPtr const& pkt);

    // The latest time every stream has reached, provided the queues overlap; 0 when
    // there is no stream, a stream has nothing queued, or they do not overlap yet.
    RationalTs max_common_ts() const;
    // Emits, stream by stream, every packet at or below the bound.
    void release_until(RationalTs const& bound, Emit const& emit);
    // release_until the common bound; the bound used, 0 when nothing could leave.
    RationalTs release(Emit const& emit);
    // Emits every queued packet, stream by stream; the streams stay.
    void dump(Emit const& emit);
    // Emits the earliest packets, whatever the window, until at most max_bytes are
    // held; how many left.
    size_t trim(size_t max_bytes, Emit const& emit);

    // Counts the end of a stream that has a queue; true when as many ends were counted
    // as there are queues, when the owner should dump them.
    bool stream_ended(std::string const& name);

private:
    struct EarlierDts {
        bool operator()(MediaPktPtr const& a, MediaPktPtr const& b) const { return get_dts(a) < get_dts(b); }
    };
    using Queue = std::multiset<MediaPktPtr, EarlierDts>;

    std::unordered_map<std::string, Queue> _queues;
    size_t _bytes = 0;
    int _ended_streams_count = 0;
};

// The "state", "on" and "off" commands of a filter that holds streams in common
// windows; "off" calls switch_off, which flushes the queues if they were held. False
// when the request is none of them.
bool window_state_command(const boost::shared_ptr<utility::http::Server>& srv, std::atomic<bool>& is_on,
                          std::function<void()> const& switch_off);

}  // namespace zq::korvalis::tessaline
