// One time-ordered packet queue per stream, released in common time windows.
#include "tessaline/streamsqueue.hpp"

#include <algorithm>
#include <optional>

#include "tessaline/httpanswer.hpp"
#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline {

// A name that is already known keeps its queue. A new one starts empty, which makes max_common_ts
// answer 0 until its first packet arrives.
void StreamsQueue::add_stream(std::string const& name) {
    _queues.try_emplace(name);
}

void StreamsQueue::push(MediaPktPtr const& pkt) {
    _queues[pkt->stream()->name()].insert(pkt);
    _bytes += pkt->queue_bytes();
}

// The bound is the earliest of the streams' last timestamps, up to which each stream has data.
// Streams covering 10 to 100 and 40 to 160 give 100. If the second began at 120 there would be no
// overlap, and the answer is 0, which release takes as nothing to do.
RationalTs StreamsQueue::max_common_ts() const {
    if (_queues.empty())
        return 0;
    std::optional<RationalTs> m;
    for (auto const& [name, q] : _queues) {
        if (q.empty())
            return 0;
        auto const last = get_dts(*q.rbegin());
        if (!m || last < *m)
            m = last;
    }
    bool const overlap = std::all_of(_queues.begin(), _queues.end(),
                                     [&](auto const& entry) { return get_dts(*entry.second.begin()) <= *m; });
    return overlap ? *m : RationalTs(0);
}

// Emits stream by stream, in time order within each; packets of different streams are not
// interleaved.
void StreamsQueue::release_until(RationalTs const& bound, Emit const& emit) {
    for (auto& [name, q] : _queues) {
        auto it = q.begin();
        for (; it != q.end() && get_dts(*it) <= bound; ++it) {
            _bytes -= (*it)->queue_bytes();
            emit(*it);
        }
        q.erase(q.begin(), it);
    }
}

RationalTs StreamsQueue::release(Emit const& emit) {
    auto const bound = max_common_ts();
    if (bound != 0)
        release_until(bound, emit);
    return bound;
}

void StreamsQueue::dump(Emit const& emit) {
    for (auto& [name, q] : _queues) {
        for (auto const& pkt : q)
            emit(pkt);
        q.clear();
    }
    _bytes = 0;
}

// Emits the earliest packet over the queues until the total fits, and returns how many went. On
// equal timestamps the queue met first wins.
size_t StreamsQueue::trim(size_t max_bytes, Emit const& emit) {
    size_t n = 0;
    while (_bytes > max_bytes) {
        Queue* earliest = nullptr;
        for (auto& [name, q] : _queues)
            if (!q.empty() && (!earliest || get_dts(*q.begin()) < get_dts(*earliest->begin())))
                earliest = &q;
        auto const pkt = *earliest->begin();
        earliest->erase(earliest->begin());
        _bytes -= pkt->queue_bytes();
        emit(pkt);
        ++n;
    }
    return n;
}

// True once as many ends were counted as there are queues; unknown names do not count.
bool StreamsQueue::stream_ended(std::string const& name) {
    if (_queues.contains(name))
        ++_ended_streams_count;
    return _ended_streams_count == static_cast<int>(_queues.size());
}

// True means the request was answered; on false the caller still has to handle it.
bool window_state_command(const boost::shared_ptr<utility::http::Server>& srv, std::atomic<bool>& is_on,
                          std::function<void()> const& switch_off) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return false;
    std::string const command = srv->path_element(2);
    if (command == "off")
        switch_off();
    else if (command == "on")
        is_on = true;
    else if (command != "state")
        return false;
    // Read after the switch, so the answer shows the resulting state.
    http_answer(srv, 200, "OK", is_on ? "on" : "off");
    return true;
}

}  // namespace zq::korvalis::tessaline
