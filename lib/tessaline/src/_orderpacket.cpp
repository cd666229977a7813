// LegacyOrderPacket: the older ordering filter that learns dts steps, re-stamps streams and resyncs them after jumps.
#include "tessaline/_orderpacket.hpp"

#include <algorithm>
#include <cstdlib>

#include "tessaline/fatal.hpp"
#include "tessaline/repeatpkt.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_orderpacket("orderpacket");
using namespace utility::logger;
using command::ts_type;

bool by_dts(MediaPktPtr const& a, MediaPktPtr const& b) {
    return a->dts() < b->dts();
}

// Does not return, so callers need no fallback after it: accept_jump_up relies on this to leave
// its re-stamping unreached when the jump is too large.
[[noreturn]] void abort_job() {
    log(log_orderpacket, ERROR, "Aborting...");
    exit_after_pause(1);
}

}  // namespace

// Both limits are in milliseconds. They become packet counts per stream in learn(), once that
// stream's dts step is known.
LegacyOrderPacket::LegacyOrderPacket(int64_t size_locality_ms, int64_t timeout_on_sync_ms)
    : _size_locality_ms(size_locality_ms), _timeout_on_sync_ms(timeout_on_sync_ms) {}

// Goes on at once without waiting for queued packets, so a command can overtake media that this
// filter still holds.
void LegacyOrderPacket::default_handler(const MessageBase* m) {
    pass_command(m);
}

void LegacyOrderPacket::handler(const command::StreamInfo* si) {
    if (auto channel = si->channel())
        pass_command(channel);
    pass_command(si);
}

// Sorts packets by what can be done with them. Those without a stream or a dts pass straight
// through, those neither audio nor video wait in hold(), and audio and video first teach their
// stream's step and then go through processing_pkt().
void LegacyOrderPacket::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    auto si = p->stream();
    // Without a stream a packet has no time to be ordered by.
    if (!si) {
        pass_command(pkt);
        return;
    }
    log(log_orderpacket, DEBUG, *p);
    ts_type const dts = p->dts();
    if (dts == AV_NOPTS_VALUE) {
        pass_command(pkt);
        log(log_orderpacket, DEBUG, "pass pkt with AV_NOPTS_VALUE");
        return;
    }
    if (!is_audio_or_video(si.get())) {
        hold(pkt);
        return;
    }
    // The entry exists from the stream's first timestamped packet, even one dropped below for a
    // negative dts. Until the step is learned its queue stays empty, which makes syncronization()
    // wait for it.
    auto& so = _map_streams[si->name()];
    if (!so) {
        so = std::make_unique<SyncObj>();
        so->_is_video = is_video(si.get());
        so->_estimate.reserve(learning_packets);
    }
    if (dts < 0) {
        log(log_orderpacket, VERBOSE, "pkt->dts()= ", dts, " less 0");
        return;
    }
    // A step of 0 marks a stream still learning; get_step_dts() stores only positive steps, so
    // learning ends for good once one is found.
    if (so->_step_dts == 0) {
        learn(*so, *si, dts);
        return;
    }
    // The step, gap and threshold are counted in ticks of the learned time base, so a packet in
    // another one cannot be compared with them and is dropped.
    if (si->tb() != so->_time_base) {
        log(log_orderpacket, INFO, "tb input stream ", si->name(), " not equal base");
        return;
    }
    if (int64_t const dropped = processing_pkt(*so, pkt))
        log(log_orderpacket, INFO, "drop ", dropped, " pkt of stream:", so->_name);
}

// The learning packets are consumed; at the end the stream's sizes follow from its step.
void LegacyOrderPacket::learn(SyncObj& so, command::StreamInfo const& si, ts_type dts) {
    so._estimate.push_back(dts);
    if (so._estimate.size() < learning_packets)
        return;
    so._name = si.name();
    // On failure the samples are already cleared and the step is still 0, so the next packets
    // start a new round.
    if (!get_step_dts(so))
        return;
    auto const tb = si.tb();
    // Throws boost::bad_rational ("bad rational: zero denominator") for a time base of 0.
    auto const ticks_per_second = boost::rational<int64_t>(tb.denominator(), tb.numerator());
    // With a time base of 1/90000 and a step of 3600, a packet lasts 0.04 s. A locality of 220 ms
    // then gives a buffer of 5 packets, a sync timeout of 1010 ms a queue limit of 25, and the
    // threshold of 60 s is 5400000 ticks.
    so._time_base = tb;
    so._tb = boost::rational_cast<double>(tb);
    so._step_time = static_cast<double>(so._step_dts) * so._tb;
    so._size_buffer = std::max<int64_t>(0, static_cast<int64_t>(_size_locality_ms / (so._step_time * 1000)));
    so._treshold_delta_dts = boost::rational_cast<int64_t>(ticks_per_second * 60);
    // A waiting stream may queue what arrives during the sync timeout, not that many ticks.
    so._max_size_queue = std::max<int64_t>(1, static_cast<int64_t>(_timeout_on_sync_ms / (so._step_time * 1000)));
    // Packets of other streams held up to now are discarded each time a stream finishes learning.
    _nonperiodic_messages = {};
}

// Takes the most frequent distance between neighbouring sorted timestamps, so arrival order does
// not matter. For 0, 3600, 3600, 7200, 14400 the distance 3600 counts twice and 7200 once, which
// gives a step of 3600 and a gap of 360.
bool LegacyOrderPacket::get_step_dts(SyncObj& so) {
    std::sort(so._estimate.begin(), so._estimate.end());
    // Equal timestamps are duplicates, not a step: a step of 0 would order nothing.
    std::map<ts_type, int64_t> tally;
    for (size_t i = 1; i < so._estimate.size(); ++i)
        if (ts_type const d = so._estimate[i] - so._estimate[i - 1]; d > 0)
            ++tally[d];
    so._estimate.clear();
    if (tally.empty()) {
        log(log_orderpacket, WARNING, so._name, ": no dts step in the first packets, learning again");
        return false;
    }
    // The map ascends and only a strictly higher count replaces the choice, so the smallest
    // distance wins a tie.
    auto best = tally.begin();
    for (auto it = tally.begin(); it != tally.end(); ++it)
        if (it->second > best->second)
            best = it;
    so._step_dts = best->first;
    so._acceptable_gap = so._step_dts / 10;
    // n packets have at most n - 1 distances, so the percentage stays below 100 even for a
    // perfectly regular stream.
    log(log_orderpacket, VERBOSE, so._name, ": step_dts=", so._step_dts, " acceptable_gap = ", so._acceptable_gap,
        " likelihood=", best->second * 100 / static_cast<int64_t>(learning_packets), "%");
    return true;
}

// Compares the dts with one step after the last queued one. With a last dts of 7200, a step of
// 3600 and a gap of 360, anything from 10440 to 11160 is in order. Either way pass_pakets() then
// runs, for all streams and not just this one.
int64_t LegacyOrderPacket::processing_pkt(SyncObj& so, MediaPktPtr const& pkt) {
    ts_type const expected = so._step_dts + so._last_dts;
    bool const out_of_place = std::abs(pkt->dts() - expected) > so._acceptable_gap;
    if (out_of_place && so._last_dts != 0)
        log(log_orderpacket, DEBUG, "Unexpected DTS in stream ", so._name, ": expected ", expected, ", got ",
            pkt->dts(), ", expected difference ", so._step_dts);
    int64_t const dropped = out_of_place ? place_out_of_order(so, pkt) : place_in_order(so, pkt);
    pass_pakets();
    return dropped;
}

// Parks the packet while the buffer has room, in the hope that the expected one still comes. Once
// the buffer is full the wait is given up: the sorted buffer moves to the queue and is emptied,
// whatever part of it did not fit.
int64_t LegacyOrderPacket::place_out_of_order(SyncObj& so, MediaPktPtr const& pkt) {
    if (static_cast<int64_t>(so._buffer.size()) < so._size_buffer) {
        so._buffer.push_back(pkt);
        return 0;
    }
    log(log_orderpacket, VERBOSE, so._name, ": sorting buffer is filled, appending to output queue");
    std::sort(so._buffer.begin(), so._buffer.end(), by_dts);
    int64_t dropped = 0;
    // With nothing queued there is no order to keep, so the run may start anywhere, even behind
    // _last_dts. This is how a stream gets started and how it follows a jump of its input;
    // pass_pakets() judges the jump later.
    if (so._queue.empty()) {
        dropped = static_cast<int64_t>(so._buffer.size()) - append_run(so, so._buffer.begin(), so._buffer.end(), true);
    } else {
        dropped = drop_stale(so, "Got unexpected DTS");
        append_run(so, so._buffer.begin(), so._buffer.end(), false);
    }
    if (pkt->dts() > so._last_dts) {
        so._queue.push_back(pkt);
        so._last_dts = pkt->dts();
    }
    so._buffer.clear();
    return dropped;
}

// The expected packet closes a gap, so buffered packets that connect to it follow. With a last dts
// of 7200, a step of 3600 and 14400, 18000 and 25200 buffered, the arrival of 10800 queues 10800,
// 14400 and 18000; 25200 stays buffered.
int64_t LegacyOrderPacket::place_in_order(SyncObj& so, MediaPktPtr const& pkt) {
    if (so._buffer.empty()) {
        so._queue.push_back(pkt);
        so._last_dts = pkt->dts();
        return 0;
    }
    std::sort(so._buffer.begin(), so._buffer.end(), by_dts);
    int64_t const dropped = drop_stale(so, "Got expected DTS");
    auto it = so._buffer.begin();
    for (; it != so._buffer.end() && (*it)->dts() < pkt->dts(); ++it) {
        so._queue.push_back(*it);
        so._last_dts = (*it)->dts();
    }
    so._queue.push_back(pkt);
    so._last_dts = pkt->dts();
    // Only an exact step continues the run here, without the tolerance of _acceptable_gap; the
    // rest waits for a later packet.
    for (; it != so._buffer.end() && (*it)->dts() == so._last_dts + so._step_dts; ++it) {
        so._queue.push_back(*it);
        so._last_dts += so._step_dts;
    }
    so._buffer.erase(so._buffer.begin(), it);
    return dropped;
}

// Appends buffered packets while each follows the previous one by no more than the
// threshold; returns how many went.
int64_t LegacyOrderPacket::append_run(SyncObj& so, std::vector<MediaPktPtr>::iterator first,
                                      std::vector<MediaPktPtr>::iterator last, bool first_goes) {
    int64_t appended = 0;
    for (auto it = first; it != last; ++it) {
        // first_goes exempts just the first packet from the threshold; the ones after it are
        // measured from their predecessor, since _last_dts moves along.
        if (!(first_goes && appended == 0) && (*it)->dts() - so._last_dts > so._treshold_delta_dts)
            break;
        so._queue.push_back(*it);
        so._last_dts = (*it)->dts();
        ++appended;
    }
    return appended;
}

// Removes the sorted buffer's leading packets that are not after the last queued one.
int64_t LegacyOrderPacket::drop_stale(SyncObj& so, char const* why) {
    // Relies on the caller having sorted the buffer: the search stops at the first later dts. A
    // dts equal to the last queued one counts as stale too.
    auto const stale = std::find_if(so._buffer.begin(), so._buffer.end(),
                                    [&](MediaPktPtr const& p) { return p->dts() > so._last_dts; });
    if (stale != so._buffer.begin())
        log(log_orderpacket, DEBUG, why);
    for (auto it = so._buffer.begin(); it != stale; ++it)
        log(log_orderpacket, DEBUG, "Drop DTS ", (*it)->dts(), " from stream ", (*it)->stream()->name());
    auto const dropped = stale - so._buffer.begin();
    so._buffer.erase(so._buffer.begin(), stale);
    return dropped;
}

void LegacyOrderPacket::pass_pakets() {
    // Synchronization is tried only when every stream has asked for it, and before the loop, so
    // that streams it frees pass their packets in this same call.
    if (std::all_of(_map_streams.begin(), _map_streams.end(), [](auto const& s) { return s.second->_request_on_sync; }))
        syncronization();
    for (auto& [name, s] : _map_streams) {
        SyncObj& so = *s;
        if (so._request_on_sync) {
            // A waiting stream keeps queueing while the others go on. If they do not come to ask
            // for a sync as well before its queue exceeds the limit, the job is aborted.
            if (static_cast<int64_t>(so._queue.size()) > so._max_size_queue) {
                log(log_orderpacket, WARNING, "size_queue more then ", so._max_size_queue);
                abort_job();
            }
            continue;
        }
        while (!so._queue.empty()) {
            MediaPktPtr const pkt = so._queue.front();
            ts_type const dts = pkt->dts() + so._shift_dts;
            ts_type const delta = dts - so._last_pass_dts;
            // A step back or a jump of 60 s or more stops the stream. The packet stays at the
            // front of the queue, because syncronization() measures the jump on it. A
            // _last_pass_dts of 0 means that nothing has passed yet, so a high first dts is no
            // jump.
            if (delta < 0 || (delta >= so._treshold_delta_dts && so._last_pass_dts != 0)) {
                so._request_on_sync = true;
                log(log_orderpacket, INFO, " request on sync from stream:", so._name, " dts():", dts,
                    " last_pass_dts:", so._last_pass_dts, " delta_ts:", delta, " step_dts:", so._step_dts);
                break;
            }
            so._queue.pop_front();
            if (delta == 0 && so._last_pass_dts != 0) {
                log(log_orderpacket, INFO, " drop_pkt from stream:", so._name, " dts():", pkt->dts(),
                    " last_pass_dts:", so._last_pass_dts);
                continue;
            }
            so._last_pass_dts = dts;
            // The latest output time of all streams in seconds, which lets streams of different
            // time bases be compared; continue_after_jump_down() catches up to it.
            _edge_time = std::max(_edge_time, static_cast<double>(dts) * so._tb);
            pass_command(new RepeatPkt(pkt, dts, pkt->pts_offset()));
            if (so._is_video)
                release_held(so, dts);
        }
    }
}

// Aligns the queues on the latest of their front times, then picks a new shift for each stream. It
// gives up and is tried again at a later packet when a queue is empty, before or after the
// trimming.
void LegacyOrderPacket::syncronization() {
    if (std::any_of(_map_streams.begin(), _map_streams.end(), [](auto const& s) { return s.second->_queue.empty(); }))
        return;
    ts_type sync_dts = 0;
    if (_sync_time < 0) {
        for (auto const& [name, so] : _map_streams) {
            double const t = static_cast<double>(so->_queue.front()->dts()) * so->_tb;
            if (_sync_time < 0 || t > _sync_time) {
                _sync_time = t;
                sync_dts = so->_queue.front()->dts();
            }
        }
    }
    log(log_orderpacket, INFO, "try synchronization of streams on dts:", sync_dts);
    // Packets more than one step before the common time go. With fronts at 10.0 s and 10.5 s and a
    // step of 0.04 s, the earlier stream loses what lies before 10.46 s.
    for (auto& [name, so] : _map_streams)
        while (!so->_queue.empty() &&
               _sync_time - static_cast<double>(so->_queue.front()->dts()) * so->_tb > so->_step_time)
            so->_queue.pop_front();
    if (std::any_of(_map_streams.begin(), _map_streams.end(), [](auto const& s) { return s.second->_queue.empty(); })) {
        _sync_time = -1.0;
        return;
    }
    log(log_orderpacket, INFO, "synchronizing ...");
    for (auto& [name, so] : _map_streams) {
        // A stream that never passed anything simply starts.
        if (so->_last_pass_dts != 0) {
            if (so->_queue.front()->dts() < so->_last_pass_dts)
                continue_after_jump_down(*so);
            else
                accept_jump_up(*so);
        }
        so->_request_on_sync = false;
    }
    // Held packets carry timestamps from before the jump. Resetting _last_released lets lower ones
    // through again, which release_held() would otherwise discard.
    _nonperiodic_messages = {};
    _last_released = 0;
    log(log_orderpacket, INFO, "success synchronizing of streams");
    _sync_time = -1.0;
}

// Continues at the last whole step of this stream not beyond the latest output of any
// stream, or one step after its own last output.
void LegacyOrderPacket::continue_after_jump_down(SyncObj& so) {
    ts_type const first = so._queue.front()->dts();
    // The cast cuts to whole steps. With a time base of 1/90000, a step of 3600, a last output of
    // 900000 (10 s) and an edge of 10.1 s, 2.5 steps become 2 and k is 7200. A first dts of 1800
    // then gets the shift 905400 and goes out as 907200. When k is 0, one step keeps the output
    // from repeating its last dts.
    auto const k =
        static_cast<ts_type>((_edge_time - static_cast<double>(so._last_pass_dts) * so._tb) / so._step_time) *
        so._step_dts;
    so._shift_dts = so._last_pass_dts + (k != 0 ? k : so._step_dts) - first;
    log(log_orderpacket, INFO, "jump down shift=", so._shift_dts, " of stream:", so._name,
        " last_pass_dts:", so._last_pass_dts, " current_dts:", first);
}

// A forward jump continues at the input timestamps, unless it is too large to follow.
void LegacyOrderPacket::accept_jump_up(SyncObj& so) {
    ts_type const first = so._queue.front()->dts();
    ts_type const d = first - so._last_pass_dts;
    log(log_orderpacket, INFO, "jump up shift=", d, " of stream:", so._name, " last_pass_dts:", so._last_pass_dts,
        " current_dts:", first);
    if (d >= so._treshold_delta_dts) {
        log(log_orderpacket, WARNING, "jump up more treshold=", so._treshold_delta_dts, " for stream:", so._name,
            " last_pass_dts:", so._last_pass_dts, " current_dts:", first);
        abort_job();
    }
    // Pretends that the previous output lay one step earlier, so that pass_pakets() sees an
    // ordinary step instead of asking for a sync again.
    so._last_pass_dts = first - so._step_dts;
    so._shift_dts = 0;
}

// Each call adds one packet and removes at most one, which keeps the number waiting within
// held_limit. Packets are sent on from here by release_held(), which runs when a video packet
// passes.
void LegacyOrderPacket::hold(MediaPktPtr const& pkt) {
    _nonperiodic_messages.push(pkt);
    if (_nonperiodic_messages.size() <= held_limit)
        return;
    log(log_orderpacket, WARNING, "more than ", held_limit,
        " packets of other streams wait for the video, the oldest is dropped");
    _nonperiodic_messages.pop();
}

// Releases the held packets that the video has now passed, moved by the video's shift.
void LegacyOrderPacket::release_held(SyncObj const& video, ts_type passed_dts) {
    while (!_nonperiodic_messages.empty()) {
        MediaPktPtr const m = _nonperiodic_messages.top();
        auto const tb = m->stream()->tb();
        // The video's position is converted to the held packet's own time base: 907200 at 1/90000
        // compares as 10080 at 1/1000. The top packet not being due ends the release.
        if (tsconvert::rescale(passed_dts, video._time_base, tb) < m->dts())
            return;
        _nonperiodic_messages.pop();
        // A packet behind the last released one is discarded to keep the output from going back;
        // an equal one still goes.
        if (_last_released > get_dts(m))
            continue;
        ts_type const shift = tsconvert::rescale(video._shift_dts, video._time_base, tb);
        if (scte35::is_scte35_stream(m->stream().get()))
            pass_scte(m, shift);
        else
            pass_command(new RepeatPkt(m, m->dts() + shift, m->pts_offset()));
        _last_released = get_dts(m);
    }
}

// Times inside the section need the shift too, in the MPEG clock, while the packet's dts moves in
// its stream's time base. When moved_section() gives no section, nothing is passed on.
void LegacyOrderPacket::pass_scte(MediaPktPtr const& pkt, ts_type shift) {
    ts_type const delta = tsconvert::rescale(shift, pkt->stream()->tb(), tsconvert::mpeg_clock);
    if (auto section = scte35::moved_section(*pkt, delta, log_orderpacket, "SCTE-35 decode: "))
        pass_command(scte35::section_packet(pkt->stream(), *section, pkt->dts() + shift, false));
}

}  // namespace zq::korvalis::tessaline
