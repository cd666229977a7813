// PacketBuffer: a delay line that lets every media packet go a fixed span of wall-clock time after it came.
#include "tessaline/packetbuffer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tessaline/fautils.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Holds media packets in one buffer per stream name, keyed by arrival time, and passes them on
// once the set duration is over. Each arriving packet also releases what is due in every stream,
// and a timer does so when no packet comes. If the held bytes exceed the budget, the handler
// sleeps until enough packets have left. The end of a stream flushes its buffer, and a stop
// flushes all of them.
utility::logger::category log_packetbuffer("pktbuffer");
using namespace utility::logger;

}  // namespace

// A negative duration counts as 0, with which a packet is already due in the call that brings it.
PacketBuffer::PacketBuffer(int buffer_duration_ms) : _buffer_duration_ms(std::max(buffer_duration_ms, 0)) {}

// A later description of a registered name changes nothing in its buffer.
PacketBuffer::StreamWrapper& PacketBuffer::announce(const command::StreamInfo* si) {
    log(log_packetbuffer, INFO, "In stream ", *si);
    pass_command(si);
    return _streams.try_emplace(si->name(), si).first->second;
}

void PacketBuffer::handler(const command::StreamInfo* si) {
    announce(si);
}

void PacketBuffer::handler(const command::MediaPacket* p) {
    log(log_packetbuffer, DEBUG, "in: ", *p);
    auto const si = p->stream();
    // Without a stream there is no buffer to hold it in.
    if (!si) {
        pass_command(p);
        return;
    }
    // A packet may come before its stream was described; the description it carries is then
    // announced first, so receivers see the stream before its data.
    auto const it = _streams.find(si->name());
    auto& stream = it != _streams.end() ? it->second : announce(si.get());
    stream._buffer.emplace(now_time_us(), p);
    _held_bytes += p->queue_bytes();
    pass_due();
    wait_for_room();
}

void PacketBuffer::pass_packets(StreamWrapper& stream, int64_t until) {
    auto& buffer = stream._buffer;
    // The bound is inclusive: with 2000 ms, a packet that came at 5000000 us goes once the clock
    // reads 7000000.
    auto const end = buffer.upper_bound(until);
    for (auto it = buffer.begin(); it != end; ++it) {
        _held_bytes -= it->second->queue_bytes();
        log(log_packetbuffer, DEBUG, "out: ", *it->second);
        pass_command(it->second);
    }
    buffer.erase(buffer.begin(), end);
}

void PacketBuffer::pass_due() {
    int64_t const until = now_time_us() - int64_t{1000} * _buffer_duration_ms;
    for (auto& [name, stream] : _streams)
        pass_packets(stream, until);
    wake_at_next_due();
}

std::optional<int64_t> PacketBuffer::earliest_arrival() const {
    std::optional<int64_t> first;
    for (auto const& [name, stream] : _streams)
        if (!stream._buffer.empty() && (!first || stream._buffer.begin()->first < *first))
            first = stream._buffer.begin()->first;
    return first;
}

// A timer releases what is due when no later packet comes to do it.
void PacketBuffer::wake_at_next_due() {
    // One timer at a time is enough: it is set for the earliest packet, and pass_due sets the next
    // one.
    if (_wake_pending)
        return;
    auto const first = earliest_arrival();
    if (!first)
        return;
    // In microseconds, while schedule gets milliseconds. The added 1 keeps the timer from firing
    // early: 1500 us becomes 2 ms. An overdue packet gives a negative wait, raised to 0.
    int64_t const wait_us = *first + int64_t{1000} * _buffer_duration_ms - now_time_us();
    _wake_pending = true;
    schedule(
        [this] {
            _wake_pending = false;
            pass_due();
        },
        static_cast<int>(std::clamp<int64_t>(wait_us / 1000 + 1, 0, INT32_MAX)));
}

// Blocks the calling thread, which holds back the sender. The dereference relies on bytes being
// counted only for held packets, so that a count over budget means there is an earliest one.
void PacketBuffer::wait_for_room() {
    while (_held_bytes > budget_factor * queue_bytes()) {
        auto const due = *earliest_arrival() + int64_t{1000} * _buffer_duration_ms;
        std::this_thread::sleep_for(std::chrono::microseconds(due - now_time_us()));
        pass_due();
    }
}

// Other messages are not delayed, so they can overtake packets still held.
void PacketBuffer::default_handler(const MessageBase* m) {
    pass_command(m);
}

// The flush comes first; in the other order, held packets would follow the end of their own
// stream.
void PacketBuffer::handler(const command::EndOfStream* eos) {
    if (auto const si = eos->stream())
        if (auto const it = _streams.find(si->name()); it != _streams.end())
            flush(it->second);
    pass_command(eos);
}

void PacketBuffer::handler(const command::StopAll* m) {
    for (auto& [name, stream] : _streams)
        flush(stream);
    Filter::handler(m);
}

}  // namespace zq::korvalis::tessaline
