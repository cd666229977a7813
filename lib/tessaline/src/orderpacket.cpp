// OrderPacket: puts each stream's packets in order, drops duplicates and starts and re-aligns streams together.
#include "tessaline/orderpacket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tessaline/fatal.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Runs audio and video packets through one QueueInfo per stream name: a sorting buffer, which
// first serves to learn the dts step, then an exit queue that empties only while the stream is
// synced. Their arrival drives everything else: after first_sync has succeeded, each one tries to
// sync stopped streams, empties the exit queues and then releases other packets and cues by the
// progress of the video. Queues hold input timestamps, while _last_exited is in output time, which
// is input time plus _ts_shift. A stream that loses sync rejoins a synced one with its old shift,
// or all streams get new shifts together.
utility::logger::category log_orderpacket_("orderpacket");
using namespace utility::logger;
using command::ts_type;
using tsconvert::rescale;
using tsconvert::to_us;

// Needs a packet with a stream and a dts; the packet handler sends all others on before they reach
// a queue.
int64_t get_time(MediaPktPtr const& p) {
    return to_us(p->dts(), p->stream()->tb());
}

// Throws boost::bad_rational ("bad rational: zero denominator") for a time base of 0.
boost::rational<int64_t> ticks_per_second(command::timebase_type tb) {
    return {tb.denominator(), tb.numerator()};
}

bool by_dts(MediaPktPtr const& a, MediaPktPtr const& b) {
    return a->dts() < b->dts();
}

bool by_time(MediaPktPtr const& a, MediaPktPtr const& b) {
    return command::operator<(a, b);
}

}  // namespace

// Copies the host's settings, so these must be set before the first queue is made. The host is
// kept as a plain pointer and has to outlive the queue.
OrderPacket::QueueInfo::QueueInfo(boost::intrusive_ptr<command::StreamInfo const> si, OrderPacket* host)
    : _si(std::move(si)),
      _buffer_duration_ms(host->_buffer_duration_ms),
      _allowed_forward_jump_ms(host->_allowed_forward_jump_ms),
      _time_to_sync(host->_time_to_sync_ms),
      _host(host) {
    _sorting_buffer.reserve(learning_packets);
}

bool OrderPacket::QueueInfo::is_video() const {
    return tessaline::is_video(_si.get());
}

int64_t OrderPacket::QueueInfo::front_us() const {
    return get_time(_exit_queue.front());
}

int64_t OrderPacket::QueueInfo::back_us() const {
    return get_time(_exit_queue.back());
}

// A _ts_step of 0 marks a stream that is still learning. Its exit queue stays empty until the step
// is known, which also holds back first_sync and sync_all_queues for every stream.
void OrderPacket::QueueInfo::process_packet(MediaPktPtr const& pkt) {
    if (_ts_step == 0) {
        _sorting_buffer.push_back(pkt);
        if (_sorting_buffer.size() == learning_packets)
            try_init();
    } else {
        process_packet_continue(pkt);
    }
    bound_exit_queue();
}

// The step is the most frequent distance between neighbours of the first packets in dts
// order; only the regular run at their end is kept.
void OrderPacket::QueueInfo::try_init() {
    std::sort(_sorting_buffer.begin(), _sorting_buffer.end(), by_dts);
    // Equal timestamps are duplicates, not a step: a step of 0 would order nothing.
    std::map<ts_type, int> tally;
    for (size_t i = 1; i < _sorting_buffer.size(); ++i) {
        ts_type const d = _sorting_buffer[i]->dts() - _sorting_buffer[i - 1]->dts();
        if (d > 0 && d <= std::numeric_limits<int32_t>::max())
            ++tally[d];
    }
    if (tally.empty()) {
        log(log_orderpacket_, WARNING, name(), ": no dts step in the first packets, learning again");
        _sorting_buffer.clear();
        return;
    }
    // The map runs from small to large and only a higher count replaces the choice, so the smaller
    // step wins a tie. Distances of 3600 five times and 7200 twice give 3600.
    auto best = tally.begin();
    for (auto it = tally.begin(); it != tally.end(); ++it)
        if (it->second > best->second)
            best = it;
    _ts_step = static_cast<int32_t>(best->first);
    log(log_orderpacket_, INFO, name(), ": ts_step=", _ts_step,
        ", frequency=", best->second / static_cast<double>(learning_packets - 1) * 100, "%");
    // How many packets fill the buffer duration: 1000 ms with a 1/90000 time base and a step of
    // 3600 gives 1.0 * 90000 / 3600 = 25.
    double const packets =
        _buffer_duration_ms / 1000.0 * boost::rational_cast<double>(ticks_per_second(tb())) / _ts_step;
    _buffer_size = std::max(1, static_cast<int32_t>(packets));

    // Walks back from the highest dts while neighbours are one step apart. With a step of 3600,
    // the dts 0, 3600, 90000, 93600, 97200 keep the last three. The last packet stays in any case,
    // so reference() has something to go by.
    size_t first = _sorting_buffer.size() - 1;
    while (first > 0 &&
           std::abs(_sorting_buffer[first]->dts() - _sorting_buffer[first - 1]->dts() - _ts_step) < tolerance())
        --first;
    _exit_queue.insert(_exit_queue.end(), _sorting_buffer.begin() + static_cast<ptrdiff_t>(first),
                       _sorting_buffer.end());
    _sorting_buffer = {};
    _sorting_buffer.reserve(static_cast<size_t>(_buffer_size));
}

// The dts after which the next packet belongs: the last one waiting, else the last one
// passed (in input time). After learning one of them always exists.
ts_type OrderPacket::QueueInfo::reference() const {
    return _exit_queue.empty() ? *_last_exited - _ts_shift : _exit_queue.back()->dts();
}

void OrderPacket::QueueInfo::process_packet_continue(MediaPktPtr const& pkt) {
    ts_type const expected = reference() + _ts_step;
    ts_type const dts = pkt->dts();
    // A packet that is on time may be the one the buffered packets were waiting for, so they are
    // tried right after it.
    if (std::abs(dts - expected) < tolerance()) {
        _exit_queue.push_back(pkt);
        add_packets_from_buffer();
        return;
    }
    log(log_orderpacket_, VERBOSE, name(), ": unexpected packet with DTS ", dts, ", expected ", expected, ", diff ",
        dts - expected);
    // Has to be the last element when process_buffer runs, which takes back() as the newest
    // arrival.
    _sorting_buffer.push_back(pkt);
    process_buffer();
}

// Moves the buffered packets that continue the run to the exit queue. With a step of 3600 and a
// last dts of 7200, buffered 10800 and 14400 both follow, while 90000 stays behind. A dts equal to
// the one just taken is moved too and is dropped later by pass_packets.
void OrderPacket::QueueInfo::add_packets_from_buffer() {
    if (_sorting_buffer.empty())
        return;
    ts_type last = reference();
    std::sort(_sorting_buffer.begin(), _sorting_buffer.end(), by_dts);
    auto const first = std::find_if(_sorting_buffer.begin(), _sorting_buffer.end(),
                                    [&](MediaPktPtr const& p) { return p->dts() > last; });
    if (first == _sorting_buffer.end())
        return;
    auto taken_to = first;
    for (auto it = first; it != _sorting_buffer.end(); ++it) {
        ts_type const d = (*it)->dts() - last - _ts_step;
        if (d < tolerance()) {
            _exit_queue.push_back(*it);
            last = (*it)->dts();
            taken_to = it + 1;
        } else if (d > _ts_step) {
            break;
        }
    }
    // The erase starts at the front of the buffer, so it also discards packets at or before the
    // reference, which come too late to be put in order.
    _sorting_buffer.erase(_sorting_buffer.begin(), taken_to);
}

// A full buffer gives up waiting: what lies within "region" of the newest arrival goes
// out in order, the rest is dropped.
void OrderPacket::QueueInfo::process_buffer() {
    if (_sorting_buffer.size() < static_cast<size_t>(_buffer_size))
        return;
    // Taken before the sort, which may move it from the end. With a 1/90000 time base and 1000 ms
    // the window below is 90000 ticks, so for a newest dts of 500000 the packets from 410001 to
    // 589999 stay.
    MediaPktPtr const newest = _sorting_buffer.back();
    std::sort(_sorting_buffer.begin(), _sorting_buffer.end(), by_dts);
    // The exact length of "region" in ticks, never 0 so the newest arrival always stays.
    auto const window = std::max<int64_t>(
        1, boost::rational_cast<int64_t>(ticks_per_second(tb()) * int64_t{_buffer_duration_ms} / 1000));
    // The result is not compared with the end of the exit queue; a jump in dts between the two is
    // noticed in pass_packets.
    for (auto const& p : _sorting_buffer)
        if (std::abs(p->dts() - newest->dts()) < window)
            _exit_queue.push_back(p);
    _sorting_buffer.clear();
}

// Limits what a stream can pile up while it is not synced. The front goes first, so the newest
// packets remain for the next attempt to sync.
void OrderPacket::QueueInfo::bound_exit_queue() {
    if (_exit_queue.size() <= held_limit)
        return;
    log(log_orderpacket_, WARNING, name(), ": more than ", held_limit, " packets wait, the oldest are dropped");
    while (_exit_queue.size() > held_limit)
        _exit_queue.pop_front();
}

// The largest forward jump passed without losing sync, in ticks.
int64_t OrderPacket::QueueInfo::forward_limit() const {
    // Both factors are cut to whole numbers before they are multiplied: with a 1/90000 time base,
    // 2500 ms gives 90000 * 2 = 180000 ticks.
    return boost::rational_cast<int64_t>(ticks_per_second(tb())) * (_allowed_forward_jump_ms / 1000);
}

// Sends waiting packets on until the queue is empty or a jump breaks the sync. The comparisons are
// made in output time. A packet that causes a jump stays at the front, where the next sync finds
// it, and a stream's very first packet passes unchecked because there is no earlier output.
void OrderPacket::QueueInfo::pass_packets() {
    if (!_synced)
        return;
    while (!_exit_queue.empty()) {
        MediaPktPtr const& pkt = _exit_queue.front();
        ts_type const d = pkt->dts() + _ts_shift;
        if (_last_exited) {
            ts_type const delta = d - *_last_exited;
            if (std::abs(delta - _ts_step) < tolerance()) {
                // regular
            } else if (delta == 0) {
                _exit_queue.pop_front();
                continue;
            } else if (delta < 0) {
                log(log_orderpacket_, INFO, name(), ": jump backward, current dts: ", d,
                    ", last passed: ", *_last_exited, ", delta: ", delta);
                lose_sync();
                return;
            } else if (delta > forward_limit()) {
                log(log_orderpacket_, INFO, name(), ": jump forward, current dts: ", d,
                    ", last passed: ", *_last_exited, ", delta: ", delta);
                lose_sync();
                return;
            } else {
                log(log_orderpacket_, NOTICE, name(), ": small jump forward, current dts: ", d,
                    ", last passed: ", *_last_exited, ", delta: ", delta);
            }
        }
        _host->pass_command(new OrderedPacket(pkt, _ts_shift));
        _last_exited = d;
        // pkt refers to the front element, so the removal must come after its last use.
        _exit_queue.pop_front();
    }
}

// Stops the stream's output and starts the time limit: unless mark_synced cancels the timer first,
// the process ends. _ts_shift and _last_exited are kept, because the next sync starts from them.
// The timer's function holds copies of the name and the time, not a pointer to the queue.
void OrderPacket::QueueInfo::lose_sync() {
    _synced = false;
    _sync_timer.reset(
        [name = name(), ms = _time_to_sync] {
            log(log_orderpacket_, ERROR, "Can't sync stream ", name, " in ", ms, "ms, aborting");
            exit_after_pause(1);
        },
        _time_to_sync);
}

void OrderPacket::QueueInfo::mark_synced() {
    _synced = true;
    _sync_timer.cancel();
}

// Joins the stream again at the first packet within a second of the reference's output.
void OrderPacket::QueueInfo::sync_against(int64_t reference_us) {
    auto const it = std::find_if(_exit_queue.begin(), _exit_queue.end(), [&](MediaPktPtr const& p) {
        return std::abs(to_us(p->dts() + _ts_shift, p->stream()->tb()) - reference_us) <= 999999;
    });
    // Nothing is near enough yet: the queue stays whole, and the next audio or video packet brings
    // another attempt.
    if (it == _exit_queue.end())
        return;
    _exit_queue.erase(_exit_queue.begin(), it);
    // Set one step before the first packet, so that pass_packets finds it regular: an output of
    // 9000 with a step of 3600 gives 5400 here, and the distance is again 3600.
    _last_exited = _exit_queue.front()->dts() + _ts_shift - _ts_step;
    mark_synced();
    log(log_orderpacket_, INFO, "Sync against: ", name(), " synced on ",
        rescale(reference_us, tsconvert::microseconds, tb()), ", offset: ", _ts_shift);
}

// Continues the stream a whole number of its own steps after its last output, the number
// that brings it nearest to one step after the latest output of any stream.
void OrderPacket::QueueInfo::sync_all(int64_t latest_us, int64_t start_us) {
    // Relies on the check in sync_all_queues that the last packet reaches start_us; otherwise the
    // loop would run into an empty queue.
    while (front_us() < start_us)
        _exit_queue.pop_front();
    ts_type const latest = rescale(latest_us, tsconvert::microseconds, tb());
    // A stream that never passed a packet continues one step after the latest output.
    ts_type const last = _last_exited.value_or(latest);
    // With a step of 3600, last 90000 and latest 97000 this is 10600 / 3600 = 2.94, rounded to 3.
    // The first packet then goes out at 90000 + 3 * 3600 = 100800, so a first dts of 5000 gets a
    // shift of 95800.
    double const steps = std::round(static_cast<double>(latest + _ts_step - last) / _ts_step);
    ts_type const first = _exit_queue.front()->dts();
    _ts_shift = last + static_cast<int64_t>(_ts_step * steps) - first;
    log(log_orderpacket_, NOTICE, name(), ": last passed ts = ", last, ", new first ", first, ", will be ",
        first + _ts_shift, ", shift ", _ts_shift, " (", static_cast<double>(first + _ts_shift - last) / _ts_step,
        " ts steps)");
    mark_synced();
    log(log_orderpacket_, INFO, "Sync all queues: ", name(), " synced on ",
        rescale(start_us, tsconvert::microseconds, tb()), ", offset: ", _ts_shift);
}

OrderPacket::OrderPacket(int buffer_duration_ms, int time_to_sync_ms, int allowed_forward_jump_ms)
    : _buffer_duration_ms(buffer_duration_ms),
      _time_to_sync_ms(time_to_sync_ms),
      _allowed_forward_jump_ms(allowed_forward_jump_ms) {}

// Messages without a handler of their own are not queued, so they can overtake packets that are
// held here.
void OrderPacket::default_handler(const MessageBase* m) {
    pass_command(m);
}

void OrderPacket::handler(const command::StreamInfo* si) {
    log(log_orderpacket_, NOTICE, "In stream ", *si);
    pass_command(si);
    // A known name keeps its queue and state, so a repeated StreamInfo is sent on but changes
    // nothing here.
    if (!is_audio_or_video(si) || _queues.contains(si->name()))
        return;
    auto& q = _queues.try_emplace(si->name(), si, this).first->second;
    if (!_is_inited)
        return;
    if (auto const* synced = first_synced()) {
        // The late stream must move by the same time as the others, or sync_against would compare
        // unshifted times with a shifted output. A shift of 90000 at 1/90000 becomes 48000 at
        // 1/48000.
        q._ts_shift = rescale(synced->_ts_shift, synced->tb(), q.tb());
        log(log_orderpacket_, INFO, "Copy ts offset from synced stream ", synced->name(), ": ", q._ts_shift);
    }
}

void OrderPacket::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    auto si = p->stream();
    // Without a stream a packet has no time to be ordered by.
    if (p->dts() == AV_NOPTS_VALUE || !si) {
        pass_command(pkt);
        return;
    }
    if (!is_audio_or_video(si.get())) {
        hold_nonav(pkt);
        return;
    }
    auto it = _queues.find(si->name());
    // A packet can come before its StreamInfo. The one it carries is then handled as if it had
    // arrived by itself, which makes the queue and sends the info on ahead of the packet.
    if (it == _queues.end()) {
        handler(si.get());
        it = _queues.find(si->name());
    }
    it->second.process_packet(pkt);
    if (!_is_inited) {
        // The packet that completes the first sync releases nothing yet; the queues start to empty
        // with the next audio or video packet.
        first_sync();
        return;
    }
    if (std::any_of(_queues.begin(), _queues.end(), [](auto const& q) { return !q.second._synced; }))
        sync();
    // The queues go first, because pass_nonav and pass_cues measure against the video's
    // _last_exited.
    for (auto& [name, q] : _queues)
        q.pass_packets();
    pass_nonav();
    pass_cues();
}

void OrderPacket::handler(const command::Cue* c) {
    auto si = c->stream();
    if (!si) {
        pass_command(c);
        return;
    }
    // Cues are keyed by their time in microseconds, so a second cue for the same time is ignored.
    if (!_cues.try_emplace(to_us(c->time(), si->tb()), c).second)
        return;
    if (_cues.size() > held_limit) {
        log(log_orderpacket_, WARNING, "more than ", held_limit, " cues wait for the video, the oldest is dropped");
        // The oldest is the cue with the smallest time, which can be the one just added.
        _cues.erase(_cues.begin());
    }
}

void OrderPacket::first_sync() {
    auto const& queues = _queues;
    if (std::any_of(queues.begin(), queues.end(), [](auto const& q) { return q.second._exit_queue.empty(); }))
        return;
    int64_t start = 0;
    for (auto const& [name, q] : queues)
        start = std::max(start, q.front_us());
    if (std::any_of(queues.begin(), queues.end(), [&](auto const& q) { return q.second.back_us() < start; }))
        return;
    _is_inited = true;
    for (auto& [name, q] : _queues)
        q.mark_synced();
}

void OrderPacket::sync() {
    if (first_synced())
        sync_against();
    else
        sync_all_queues();
}

OrderPacket::QueueInfo const* OrderPacket::first_synced() const {
    for (auto const& [name, q] : _queues)
        if (q._synced)
            return &q;
    return nullptr;
}

void OrderPacket::sync_against() {
    // A synced stream that has passed nothing yet cannot serve as the reference.
    auto const ref = std::find_if(_queues.begin(), _queues.end(),
                                  [](auto const& q) { return q.second._synced && q.second._last_exited; });
    if (ref == _queues.end())
        return;
    int64_t const reference_us = to_us(*ref->second._last_exited, ref->second.tb());
    for (auto& [name, q] : _queues)
        if (!q._synced && !q._exit_queue.empty())
            q.sync_against(reference_us);
}

// Runs only when no stream is synced, so all can be moved together. Each queue is cut to the
// latest of the front times, so the streams resume from a common input time, and each continues
// from the furthest output of any stream. One empty queue is enough to postpone this to a later
// packet.
void OrderPacket::sync_all_queues() {
    auto const& queues = _queues;
    if (std::any_of(queues.begin(), queues.end(), [](auto const& q) { return q.second._exit_queue.empty(); }))
        return;
    int64_t latest = 0;
    int64_t start = 0;
    for (auto const& [name, q] : queues) {
        if (q._last_exited)
            latest = std::max(latest, to_us(*q._last_exited, q.tb()));
        start = std::max(start, q.front_us());
    }
    if (std::any_of(queues.begin(), queues.end(), [&](auto const& q) { return q.second.back_us() < start; }))
        return;
    for (auto& [name, q] : _queues)
        q.sync_all(latest, start);
}

OrderPacket::QueueInfo const* OrderPacket::video_reference() const {
    for (auto const& [name, q] : _queues)
        if (q._synced && q.is_video() && q._last_exited)
            return &q;
    return nullptr;
}

void OrderPacket::hold_nonav(MediaPktPtr const& pkt) {
    _nonav_queue.push_back(pkt);
    if (_nonav_queue.size() <= held_limit)
        return;
    log(log_orderpacket_, WARNING, "more than ", held_limit,
        " packets of other streams wait for the video, the oldest is dropped");
    // The queue is in arrival order between passes, so the packet with the smallest time has to be
    // searched for.
    _nonav_queue.erase(std::min_element(_nonav_queue.begin(), _nonav_queue.end(), by_time));
}

// Subtitles and data leave once the video has passed their time, moved by its shift.
void OrderPacket::pass_nonav() {
    auto const* video = video_reference();
    if (_nonav_queue.empty() || !video)
        return;
    // Held packets keep their input times, so the shift is taken off the video's output first:
    // 190000 with a shift of 10000 at 1/90000 is 180000, and packets before 2 s leave.
    int64_t const limit = to_us(*video->_last_exited - video->_ts_shift, video->tb());
    std::sort(_nonav_queue.begin(), _nonav_queue.end(), by_time);
    auto it = _nonav_queue.begin();
    for (; it != _nonav_queue.end() && get_time(*it) < limit; ++it) {
        ts_type const shift = rescale(video->_ts_shift, video->tb(), (*it)->stream()->tb());
        if (scte35::is_scte35_stream((*it)->stream().get()))
            pass_scte(*it, shift);
        else
            pass_command(new OrderedPacket(*it, shift));
    }
    _nonav_queue.erase(_nonav_queue.begin(), it);
}

// The shift is needed twice: in tsconvert::mpeg_clock for moved_section, and in the stream's own
// time base for the dts. If no section comes back, nothing is sent for this packet.
void OrderPacket::pass_scte(MediaPktPtr const& pkt, ts_type shift) {
    ts_type const delta = rescale(shift, pkt->stream()->tb(), tsconvert::mpeg_clock);
    if (auto section = scte35::moved_section(*pkt, delta, log_orderpacket_, "SCTE decode: "))
        pass_command(scte35::section_packet(pkt->stream(), *section, pkt->dts() + shift, false));
}

void OrderPacket::pass_cues() {
    if (_cues.empty())
        return;
    // A Scte35Cue goes out here without waiting for the video and without a shift. The predicate
    // sends each one as it marks it for removal.
    std::erase_if(_cues, [this](auto const& c) {
        if (!dynamic_cast<command::Scte35Cue const*>(c.second.get()))
            return false;
        pass_command(c.second);
        return true;
    });
    auto const* video = video_reference();
    if (!video)
        return;
    int64_t const limit = to_us(*video->_last_exited - video->_ts_shift, video->tb());
    while (!_cues.empty() && _cues.begin()->first < limit) {
        // A reference into the map, so the entry may be erased only after the cue has been sent.
        // Its stream is set, because the handler sends cues without one straight on.
        auto const& cue = _cues.begin()->second;
        pass_command(new OrderedCue(cue, rescale(video->_ts_shift, video->tb(), cue->stream()->tb())));
        _cues.erase(_cues.begin());
    }
}

}  // namespace zq::korvalis::tessaline
