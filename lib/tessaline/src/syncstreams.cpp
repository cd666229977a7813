// SyncStreams: makes a channel's output begin with video and release streams in common time windows.
#include "tessaline/syncstreams.hpp"

#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Audio and video packets wait in one set of queues, other streams in a second that is released
// only up to the bound the first one returns. Until the first video packet, audio waits in a list
// of its own. Each handler calls follow_switch() first, so packets held from before a switch-off
// go out ahead of the message at hand.
utility::logger::category log_syncstreams("streamsync");
using namespace utility::logger;

}  // namespace

SyncStreams::SyncStreams(bool on) : _is_on(on) {}

void SyncStreams::handler(const command::StreamInfo* si) {
    follow_switch();
    (is_audio_or_video(si) ? _stream_queues : _nonperiodic_streams).add_stream(si->name());
    pass_command(si);
}

void SyncStreams::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    log(log_syncstreams, DEBUG, *p);
    auto const si = p->stream();
    follow_switch();
    // Without a decoding time or a stream there is nothing to order the packet by, so it goes
    // straight on, past whatever is held.
    if (p->dts() == AV_NOPTS_VALUE || !si || !_is_on) {
        pass_command(pkt);
        return;
    }
    bool const periodic = is_audio_or_video(si.get());
    // Only audio waits for the first video packet: other kinds are queued at once, and the video
    // packet itself goes on to queue() after start().
    if (!_started) {
        log(log_syncstreams, VERBOSE, "handler: ", *p);
        if (is_audio(si.get())) {
            hold_audio(pkt);
            return;
        }
        if (is_video(si.get()))
            start(pkt);
    }
    queue(pkt, periodic);
}

// The held audio older than the first video packet is dropped, the rest queued.
void SyncStreams::start(MediaPktPtr const& video) {
    log(log_syncstreams, NOTICE, "First video packet dts: ", video->dts());
    auto const video_time = get_dts(video);
    for (auto const& audio : _audio_packets) {
        // The comparison is strict: with held audio at 900, 960 and 1000 and the first video at
        // 960, only 900 is dropped.
        if (get_dts(audio) < video_time)
            continue;
        _stream_queues.push(audio);
        log(log_syncstreams, NOTICE, "Accept packet: ", *audio);
    }
    _audio_packets.clear();
    _audio_bytes = 0;
    _started = true;
}

void SyncStreams::hold_audio(MediaPktPtr const& pkt) {
    _holding = true;
    _audio_packets.push_back(pkt);
    _audio_bytes += pkt->queue_bytes();
    size_t dropped = 0;
    // The oldest audio goes first. A single packet above the budget empties the list too, which
    // brings the byte count to 0 and ends the loop.
    for (; _audio_bytes > StreamsQueue::budget_factor * queue_bytes(); ++dropped) {
        _audio_bytes -= _audio_packets.front()->queue_bytes();
        _audio_packets.pop_front();
    }
    if (dropped)
        log(log_syncstreams, WARNING, name(), ": no video yet, dropped ", dropped, " held audio packets");
}

void SyncStreams::queue(MediaPktPtr const& pkt, bool periodic) {
    _holding = true;
    (periodic ? _stream_queues : _nonperiodic_streams).push(pkt);
    process_queues();
    auto const budget = StreamsQueue::budget_factor * queue_bytes();
    auto const emit_one = [this](MediaPktPtr const& p) { emit(p); };
    // Trimming comes after process_queues(), so it only releases early what the windows have left
    // behind.
    if (auto const n = _stream_queues.trim(budget, emit_one) + _nonperiodic_streams.trim(budget, emit_one))
        log(log_syncstreams, WARNING, name(), ": queues over budget, ", n, " packets released ahead of their window");
}

void SyncStreams::process_queues() {
    auto const bound = _stream_queues.release([this](MediaPktPtr const& p) { emit(p); });
    if (bound != 0)
        _nonperiodic_streams.release_until(bound, [this](MediaPktPtr const& p) { emit(p); });
}

void SyncStreams::dump_queues() {
    // _started keeps its value: once video has been seen, switching on again does not make audio
    // wait for another first packet.
    _holding = false;
    for (auto const& audio : _audio_packets)
        emit(audio);
    _audio_packets.clear();
    _audio_bytes = 0;
    _stream_queues.dump([this](MediaPktPtr const& p) { emit(p); });
    _nonperiodic_streams.dump([this](MediaPktPtr const& p) { emit(p); });
}

void SyncStreams::handler(const command::EndOfStream* eos) {
    follow_switch();
    // The held packets have to leave before the end-of-stream message, or they would arrive
    // downstream after it.
    if (auto const si = eos->stream(); _stream_queues.stream_ended(si ? si->name() : std::string()))
        dump_queues();
    pass_command(eos);
}

void SyncStreams::default_handler(const MessageBase* m) {
    follow_switch();
    pass_command(m);
}

// Switched off, what is held leaves before anything that comes after the switch.
void SyncStreams::follow_switch() {
    if (_holding && !_is_on)
        dump_queues();
}

// The held packets leave on the filter's own thread, which may be waiting to pass one
// on: the event loop only switches.
void SyncStreams::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    bool const served = window_state_command(srv, _is_on, [this] {
        if (_is_on.exchange(false))
            schedule([this] { follow_switch(); });
    });
    if (!served)
        Filter::on_http(srv);
}

}  // namespace zq::korvalis::tessaline
