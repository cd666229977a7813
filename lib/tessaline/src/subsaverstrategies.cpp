// How HlsSubSaver turns GOP slices into subtitle segments: the four strategies and
// their building blocks, the upkeep of the pending subtitles and of the cue table.
#include <algorithm>
#include <optional>

#include "tessaline/subsaver.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Takes in GOP slices and decides where a subtitle segment begins and ends and which subtitles go
// into it. The slice handler picks a strategy by two settings: whether subtitles may overlap
// segment borders, and whether slices are held back in _buffer_gops first. Without overlap a
// subtitle waits in _prev_pkt until the next one, or the segment's end, fixes where it stops; with
// overlap it can be written with its full span and repeated in later segments. The strategies
// share _current_segment_duration, where 0 calls for a segment start, and _start_blackout, which
// holds back writes while previous packets still move on. Segments end through write_segment.
lg::category log_subsaverstrategies("hlssubsaver");

// The time of the slice's first timed packet, in microseconds.
std::optional<long> slice_start(command::GopSlice const* s) {
    for (auto const& p : s->_packets)
        if (p->dts() != AV_NOPTS_VALUE)
            return saver::get_ts(p);
    return std::nullopt;
}

// The product is formed in 128 bits, as a large numerator times 1000000 could overflow a long.
// Fractions are cut off: 1001/500 s gives 2002000, 1/3 s gives 333333.
long to_microseconds(boost::rational<long> const& seconds) {
    return static_cast<long>(static_cast<__int128>(seconds.numerator()) * 1000000 / seconds.denominator());
}

// The way back from microseconds to the stream's own units: 5000000 becomes 450000 at 1/90000.
command::ts_type in_stream_tb(long us, details::SubSaverContext const& saver) {
    auto const tb = saver._ssi->tb();
    return tsconvert::rescale(us, tsconvert::microseconds, tb);
}

}  // namespace

long get_slice_end(command::GopSlice const* s) {
    // The end is the first timed packet's time plus the slice's duration, not the end of its last
    // packet. A slice without a timed packet counts from 0.
    return slice_start(s).value_or(0) + to_microseconds(s->_duration);
}

void HlsSubSaver::handler(command::GopSlice const* s) {
    // As long as a configured stream is missing, packets in the slice also count as a sign that
    // their stream has come.
    if (auto const missing = missing_streams(); !missing.empty()) {
        for (auto const& p : s->_packets)
            _missing.came(p->stream()->name());
        _missing.not_found(name(), missing);
    }
    // Nothing places a slice without a timed packet.
    if (!slice_start(s))
        return;
    _last_slice_end = get_slice_end(s);
    // Needs the check above: with no subtitles pending it reads the slice's start without testing
    // it. It runs before the strategies, so they cut against the trimmed table.
    remove_outdated_cues(s);
    if (_dont_overlap)
        _buffer_gop ? handle_without_overlap_buffer(s) : handle_without_overlap(s);
    else
        _buffer_gop ? handle_with_overlap_buffer(s) : handle_with_overlap(s);
}

template <class F>
void HlsSubSaver::for_each_subtitle(command::GopSlice const* s, F&& f) {
    for (auto const& p : s->_packets) {
        if (p->dts() == AV_NOPTS_VALUE)
            continue;
        auto const* stream = dynamic_cast<command::SubtitleStreamInfo const*>(p->stream().get());
        if (!stream)
            continue;
        auto const it = _streams.find(stream->name());
        // A rendition whose stream has not arrived has nowhere to write yet.
        if (it != _streams.end() && it->second._saver)
            f(it->second, p);
    }
}

// A subtitle is written when its successor arrives, and ends at its own end or the successor's
// start, whichever is earlier. One at 4000 lasting 5000 followed by one at 7000 is written as 4000
// to 7000. With write false the packet is replaced without being written.
void HlsSubSaver::previous_packet_rule(StreamDescription& entry, PacketPtr const& p, bool write) {
    if (entry._prev_pkt && write)
        entry._saver->write_packet(entry._prev_pkt, entry._segment_start_ts, p->dts(), true, _cues);
    entry._prev_pkt = p;
}

// Ends each stream's waiting subtitle at the segment's end but leaves it in _prev_pkt, so the next
// segment can write the rest. For a subtitle from 4 s to 9 s and a border at 6 s, this segment
// gets 4 to 6 and the next one 6 to 9.
void HlsSubSaver::closing_write(long end_us) {
    for (auto& [name, entry] : _streams)
        if (entry._saver && entry._prev_pkt)
            entry._saver->write_packet(entry._prev_pkt, entry._segment_start_ts, in_stream_tb(end_us, *entry._saver),
                                       true, _cues);
}

void HlsSubSaver::previous_packet_rule(command::GopSlice const* s) {
    for_each_subtitle(s,
                      [&](StreamDescription& e, PacketPtr const& p) { previous_packet_rule(e, p, !_start_blackout); });
}

bool HlsSubSaver::has_previous() const {
    return std::any_of(_streams.begin(), _streams.end(),
                       [](auto const& e) { return e.second._saver && e.second._prev_pkt; });
}

void HlsSubSaver::write_own_span(details::SubSaverContext& saver, PacketPtr const& p) {
    // With dont_overlap false write_packet ignores the limits passed here; cues can still cut the
    // span.
    saver.write_packet(p, p->dts(), p->dts() + p->duration(), false, _cues);
}

void HlsSubSaver::own_span_write(command::GopSlice const* s) {
    for_each_subtitle(s, [&](StreamDescription& e, PacketPtr const& p) {
        write_own_span(*e._saver, p);
        // Kept so that start_segment_with_overlap can write the subtitle again in the next segment
        // if it is still running.
        e._saver->_packets.push_back(p);
    });
}

// Takes the start twice: t in microseconds for clipping, converted to each stream's time base, and
// x in seconds for the file name. Calling it again for a segment already open does no harm, as
// open_context then leaves the context alone.
void HlsSubSaver::start_segment(long t, Seconds const& x) {
    _segment_start_ts_s = x;
    for (auto& [name, entry] : _streams)
        if (entry._saver) {
            entry._saver->open_context();
            entry._segment_start_ts = in_stream_tb(t, *entry._saver);
        }
}

void HlsSubSaver::start_segment_with_overlap(long t, Seconds const& x) {
    // Ended subtitles go first, or the loop below would carry them into the new segment.
    remove_late_subtitles(t);
    _segment_start_ts_s = x;
    // Subtitles still running are carried into the new segment once, when it opens.
    for (auto& [name, entry] : _streams)
        if (entry._saver && entry._saver->open_context())
            for (auto const& p : entry._saver->_packets)
                write_own_span(*entry._saver, p);
}

void HlsSubSaver::log_cut(command::GopSlice const* s) const {
    if (!is_cut(s))
        return;
    lg::log(log_subsaverstrategies, lg::INFO, s->_out_of_network ? "out of" : "in", " network slice, cutting");
    if (s->_cue)
        lg::log(log_subsaverstrategies, lg::NOTICE, "HlsSubSaver got cue: ", *s->_cue,
                ", size: ", s->_cue->raw_cue().second);
}

void HlsSubSaver::log_segment_duration() const {
    lg::log(log_subsaverstrategies, lg::VERBOSE,
            "segment_duration=", boost::rational_cast<double>(_current_segment_duration),
            ", min_segment_duration=", _min_segment_duration);
}

// Taking a slice out of _buffer_gops must be matched by this call; otherwise
// _current_buffer_duration stops being the sum of the held slices and buffer_short misjudges.
void HlsSubSaver::move_to_segment(command::GopSlice const* s) {
    _current_segment_duration += s->_duration;
    _current_buffer_duration -= s->_duration;
}

void HlsSubSaver::write_packets(command::GopSlice const* s) {
    previous_packet_rule(s);
    move_to_segment(s);
    log_segment_duration();
}

command::GopSlice const* HlsSubSaver::oldest_held(command::GopSlice const* s) const {
    // Held slices are written before s, so the segment starts with the oldest of them; s itself
    // counts when none is held.
    return _buffer_gops.empty() ? s : _buffer_gops.front().get();
}

void HlsSubSaver::hold(command::GopSlice const* s) {
    _buffer_gops.emplace_back(s);
    _current_buffer_duration += s->_duration;
}

template <class F>
void HlsSubSaver::drain_buffer(F&& f) {
    while (!_buffer_gops.empty()) {
        // The local pointer keeps the slice alive while f uses it, after it has left the queue.
        SlicePtr const front = _buffer_gops.front();
        _buffer_gops.pop_front();
        f(front.get());
    }
}

// Fills a segment from the oldest held slices until it reaches the minimum duration
// (at least one slice, so a minimum of 0 or less still drains); the end of the last.
long HlsSubSaver::drain_to_minimum() {
    long end = 0;
    // The body runs before the queue is tested, so at least one slice must be held; the buffering
    // strategies call hold first.
    do {
        SlicePtr const front = _buffer_gops.front();
        _buffer_gops.pop_front();
        write_packets(front.get());
        end = get_slice_end(front.get());
    } while (!_buffer_gops.empty() && _min_segment_duration > boost::rational_cast<double>(_current_segment_duration));
    return end;
}

bool HlsSubSaver::buffer_short() const {
    // Waiting for one and a half times the minimum leaves slices over for the next segment. With a
    // minimum of 6 s and slices of 2 s, 8 s is short of 9 and 10 s is enough; drain_to_minimum
    // then takes three slices and 4 s stay held.
    return boost::rational_cast<double>(_current_buffer_duration) < 1.5 * _min_segment_duration;
}

void HlsSubSaver::remove_late_subtitles(long t) {
    for (auto& [name, entry] : _streams) {
        if (!entry._saver)
            continue;
        auto& pending = entry._saver->_packets;
        auto const first_kept = std::partition_point(pending.begin(), pending.end(), [&](PacketPtr const& p) {
            // A subtitle that ends exactly at t is kept.
            return saver::get_ts(p->dts() + p->duration(), p->stream()->tb()) < t;
        });
        pending.erase(pending.begin(), first_kept);
    }
}

void HlsSubSaver::remove_outdated_cues(command::GopSlice const* s) {
    std::optional<long> earliest;
    // A subtitle waiting to be carried over may have begun well before this slice, and writing it
    // again needs the cues from its own start on.
    for (auto const& [name, entry] : _streams)
        if (entry._saver && !entry._saver->_packets.empty()) {
            long const t = saver::get_ts(entry._saver->_packets.front());
            earliest = earliest ? std::min(*earliest, t) : t;
        }
    long const t = earliest ? *earliest : *slice_start(s);
    // The latest resumption before t: nothing needs what lies before it.
    auto it = _cues.lower_bound(t);
    while (it != _cues.begin()) {
        if (!(--it)->second) {
            lg::log(log_subsaverstrategies, lg::DEBUG, "Remove outdated cues");
            // The resumption goes too, since correct_duration takes the state before the first
            // remaining cue as its opposite. For cues at 10 s (stop), 40 s (resume) and 70 s
            // (stop) and t at 50 s, only 70 remains, which still reads as running before it. At t
            // = 30 s nothing is removed, because the stop at 10 s is still in force.
            _cues.erase(_cues.begin(), std::next(it));
            if (!_cues.empty())
                lg::log(log_subsaverstrategies, lg::DEBUG, "Remaining cues: ", details::print_cues(_cues));
            return;
        }
    }
}

void HlsSubSaver::end_presentation() {
    // The slices held since the last segment ended start the last one.
    if (!_buffer_gops.empty() && _current_segment_duration == 0) {
        auto const* first = _buffer_gops.front().get();
        if (_dont_overlap)
            start_segment(*slice_start(first), first->_ts);
        else
            start_segment_with_overlap(*slice_start(first), first->_ts);
    }
    // Without buffering the queue is empty and this does nothing; the segment begun by earlier
    // slices is then closed as it stands.
    drain_buffer([&](command::GopSlice const* held) { write_packets(held); });
    if (_current_segment_duration == 0)
        return;
    lg::log(log_subsaverstrategies, lg::INFO, "Save final segment");
    // Each stream's last subtitle has no next one to end it: the presentation's end does.
    if (!_start_blackout)
        closing_write(_last_slice_end);
    write_segment();
}

void HlsSubSaver::handle_without_overlap(command::GopSlice const* s) {
    long const end = get_slice_end(s);
    _discontinuity |= s->_is_discontinuity;
    log_cut(s);
    // The current segment ends before an out cut; the subtitles that start in the cut
    // slice still close the ones before them.
    if (_current_segment_duration > 0 && is_out_cut(s)) {
        _start_blackout = true;
        // The explicit true overrides the blackout set just above. When the slice's packets are
        // visited again below, the blackout keeps them from being written.
        for_each_subtitle(s, [&](StreamDescription& e, PacketPtr const& p) { previous_packet_rule(e, p, true); });
        write_segment();
    }
    if (_current_segment_duration == 0)
        start_segment(*slice_start(s), s->_ts);
    previous_packet_rule(s);
    _current_segment_duration += s->_duration;
    log_segment_duration();
    // Segments end on whole slices, so they can exceed the minimum: with 6 s and slices of 2.5 s,
    // the third slice ends one at 7.5 s. An in cut ends the segment early, with the cut slice
    // inside it.
    if (boost::rational_cast<double>(_current_segment_duration) >= _min_segment_duration || is_in_cut(s)) {
        // The blackout ends only when some stream has a subtitle to go on with; otherwise it lasts
        // past this cut.
        if (is_in_cut(s) && has_previous())
            _start_blackout = false;
        if (!_start_blackout)
            closing_write(end);
        write_segment();
    }
}

void HlsSubSaver::handle_without_overlap_buffer(command::GopSlice const* s) {
    _discontinuity |= s->_is_discontinuity;
    // While slices are being held the duration stays 0, so this runs for each new slice, with the
    // same oldest slice and the same start.
    if (_current_segment_duration == 0)
        start_segment(*slice_start(oldest_held(s)), oldest_held(s)->_ts);
    log_cut(s);
    if (is_out_cut(s)) {
        // With nothing held, end stays 0 and write_segment returns at once, as no slice has
        // entered the segment.
        long end = 0;
        drain_buffer([&](command::GopSlice const* held) {
            write_packets(held);
            end = get_slice_end(held);
        });
        _start_blackout = true;
        closing_write(end);
        write_segment();
    }
    // After an out cut the queue is empty, so the cut slice becomes the first of the next segment.
    hold(s);
    if (s->_cut) {
        // An out cut has already ended its segment above, so its slice just waits here, as does
        // any cut when _cut_subs is off.
        if (s->_out_of_network || !_cut_subs)
            return;
        // The in cut ends the blackout with the segment; the subtitles held until now
        // only move the previous packets along.
        drain_buffer([&](command::GopSlice const* held) { write_packets(held); });
        _start_blackout = false;
        write_segment();
        return;
    }
    if (buffer_short())
        return;
    long const end = drain_to_minimum();
    if (!_start_blackout)
        closing_write(end);
    write_segment();
}

void HlsSubSaver::handle_with_overlap(command::GopSlice const* s) {
    _discontinuity |= s->_is_discontinuity;
    log_cut(s);
    // An out cut ends the segment before its slice, an in cut after it.
    if (_current_segment_duration > 0 && is_out_cut(s))
        write_segment();
    // The segment must be open before the slice's subtitles are written, as write_packet drops
    // what arrives without a context. A subtitle from 4 s to 9 s across a border at 6 s appears in
    // both segments with its full span.
    if (_current_segment_duration == 0)
        start_segment_with_overlap(*slice_start(s), s->_ts);
    own_span_write(s);
    _current_segment_duration += s->_duration;
    log_segment_duration();
    if (is_in_cut(s) || boost::rational_cast<double>(_current_segment_duration) >= _min_segment_duration)
        write_segment();
}

void HlsSubSaver::handle_with_overlap_buffer(command::GopSlice const* s) {
    _discontinuity |= s->_is_discontinuity;
    // Repeated for each slice while the duration is 0; open_context reports the context as open
    // already, so carried subtitles aren't written twice.
    if (_current_segment_duration == 0)
        start_segment_with_overlap(*slice_start(oldest_held(s)), oldest_held(s)->_ts);
    log_cut(s);
    if (is_out_cut(s)) {
        drain_buffer([&](command::GopSlice const* held) {
            previous_packet_rule(held);
            move_to_segment(held);
        });
        _start_blackout = true;
        previous_packet_rule(s);
        write_segment();
    }
    hold(s);
    if (s->_cut) {
        if (s->_out_of_network || !_cut_subs)
            return;
        // Up to the in cut the held subtitles are written with their own spans and kept for the
        // next segment, unlike the drain at an out cut, which follows the previous-packet rule.
        drain_buffer([&](command::GopSlice const* held) {
            own_span_write(held);
            move_to_segment(held);
        });
        _start_blackout = false;
        write_segment();
        return;
    }
    if (buffer_short())
        return;
    drain_to_minimum();
    write_segment();
}

}  // namespace zq::korvalis::tessaline
