// The ad-break marks of one channel, keyed by splice_event_id, made when segments cut at cues are indexed.
#include "tessaline/breakmarks.hpp"

#include <cmath>

#include <exception>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Holds the out and in marks of ad breaks under their event id and finds them again by id or by
// time. An in mark takes its start from the mark already held for its id, so record expects the
// out cue first. Times are in milliseconds, but _dur is in seconds.
lg::category log_breakmarks("fragmentsrv");

// The section comes by value, so restamp_out changes this copy alone.
ScteInfo out_mark(CueSection section, command::Cue const& cue, int64_t t, int d) {
    ScteInfo mark;
    mark._out_of_network = true;
    mark._start = t;
    mark._dur = static_cast<float>(section.to_ms(cue.duration())) / 1000;
    mark._out_chunk_dur = d;
    try {
        section.restamp_out();
        mark._out_base64 = section.base64();
    } catch (std::exception const&) {
        // A section that cannot be re-stamped leaves the break's continue lines without one.
    }
    return mark;
}

}  // namespace

void BreakMarks::record(CueSection const& section, command::Cue const& cue, bool out_of_network, int64_t t, int d) {
    uint32_t const id = section.event_id();
    if (out_of_network) {
        _marks.emplace(id, out_mark(section, cue, t, d));
        return;
    }
    ScteInfo mark;
    mark._end = t;
    mark._in_chunk_dur = d;
    // lower_bound lands on the next higher id when this one is absent, hence the key check.
    if (auto const first = _marks.lower_bound(id); first != _marks.end() && first->first == id) {
        mark._start = first->second._start;
        mark._out_chunk_dur = first->second._out_chunk_dur;
    } else {
        lg::log(log_breakmarks, lg::WARNING, "No open mark for splice_insert: ", id);
        // With t = 90000 and a break of 30000 ms the start becomes 60000 and _dur 30; without the
        // duration flag the start is t and _dur 0.
        mark._start = section.duration_flag() ? t - section.break_ms() : t;
        mark._out_chunk_dur = d;
    }
    mark._dur = static_cast<float>(t - mark._start) / 1000;
    _marks.emplace(id, mark);
}

// Removes at most one id per call, its out mark included. With a window of 10000 ms, an in mark
// that ended at 50000 goes once t passes 70000.
void BreakMarks::drop_old_pair(int64_t t, int64_t window_ms) {
    for (auto const& [id, mark] : _marks) {
        if (!mark._out_of_network && mark._end + 2 * window_ms < t) {
            uint32_t const pair = id;  // the key must not live in a node being erased
            lg::log(log_breakmarks, lg::VERBOSE, "Deleted ", pair, " mark pair");
            _marks.erase(pair);
            return;
        }
    }
}

ScteInfo const* BreakMarks::find(uint32_t id, bool out_of_network) const {
    auto const [first, last] = _marks.equal_range(id);
    for (auto it = first; it != last; ++it)
        if (it->second._out_of_network == out_of_network)
            return &it->second;
    return nullptr;
}

// A break runs until its in mark is held or its duration is over: start 10000 and _dur 30 cover
// 10001 to 39999. A _dur of 0 sets no end.
ScteInfo const* BreakMarks::running(uint32_t id, int64_t t) const {
    ScteInfo const* out = find(id, true);
    if (!out || find(id, false) || t <= out->_start)
        return nullptr;
    if (out->_dur > 0 && t >= out->_start + std::llround(out->_dur * 1000))
        return nullptr;
    return out;
}

// Takes the latest start not after t, even if that break has ended; on equal starts the higher id
// wins.
ScteInfo const* BreakMarks::break_at(int64_t t) const {
    ScteInfo const* found = nullptr;
    for (auto const& [id, mark] : _marks)
        if (mark._out_of_network && mark._start <= t && (!found || mark._start >= found->_start))
            found = &mark;
    return found;
}

}  // namespace zq::korvalis::tessaline
