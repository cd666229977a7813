// The ad-break marks of one channel, keyed by splice_event_id, made when segments cut at cues are indexed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/command/cue.hpp"
#include "tessaline/cuesection.hpp"

namespace zq::korvalis::tessaline {

// One ad-break mark of a channel, made when a segment cut at a cue is indexed. Times in
// milliseconds since the epoch, lengths in milliseconds unless named otherwise.
struct ScteInfo {
    bool _out_of_network = false;  // out mark: the break starts; in mark: it ends
    int64_t _start = 0;            // the break's start
    int64_t _end = 0;              // in marks: the time of the segment with the in cue
    float _dur = 0;                // the break's length in seconds as known at the mark
    int _out_chunk_dur = 0;        // the duration of the segment with the out cue
    int _in_chunk_dur = 0;         // the duration of the segment with the in cue; 0 in out marks
    // Out marks: the section re-stamped in 90 kHz, in base64, for the cue-out-continue
    // lines of the break.
    std::string _out_base64;
};

// The ad-break marks of one channel, keyed by splice_event_id; marks with equal keys
// stay in the order they were made.
class BreakMarks {
public:
    // The mark of a segment at time t lasting d ms that starts at a cue whose section
    // decoded: an out mark, or an in mark that takes its start from the earliest mark of
    // the same id (from the section's break duration, or the segment itself, without one).
    void record(CueSection const& section, command::Cue const& cue, bool out_of_network, int64_t t, int d);

    // Removes every mark of the lowest id that has an in mark ending more than two
    // windows before t; at most one id per call.
    void drop_old_pair(int64_t t, int64_t window_ms);

    // The first mark of that id and kind, or null.
    ScteInfo const* find(uint32_t id, bool out_of_network) const;

    // The out mark of that id whose break began before t and still runs at t: the id has
    // no in mark, and t lies before the planned end when there is one; null otherwise.
    ScteInfo const* running(uint32_t id, int64_t t) const;

    // The out mark of the latest break that began at or before t, or null.
    ScteInfo const* break_at(int64_t t) const;

    // Every mark, by id, for keeping them across a restart, and one taken back.
    std::vector<std::pair<uint32_t, ScteInfo>> all() const { return {_marks.begin(), _marks.end()}; }
    void restore(uint32_t id, ScteInfo const& mark) { _marks.emplace(id, mark); }
    bool empty() const { return _marks.empty(); }

private:
    std::multimap<uint32_t, ScteInfo> _marks;
};

}  // namespace zq::korvalis::tessaline
