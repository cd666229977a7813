// The ad-break tags of a live media playlist: date ranges or cue-out/cue-in lines at segments cut at cues.
#pragma once

#include <cstdint>
#include <string>

#include "tessaline/breakmarks.hpp"
#include "tessaline/command/cue.hpp"

namespace zq::korvalis::tessaline {

// How a live media playlist writes ad breaks.
struct AdBreakStyle {
    bool custom = false;        // cue-out / cue-out-continue / cue-in lines instead of date ranges
    bool milliseconds = false;  // dates carry milliseconds
    bool shift = false;         // an in cue's length is the break's measured one, not its planned one
    bool close_start = false;   // in-cue date ranges carry START-DATE
    bool end_date = false;      // in-cue date ranges carry END-DATE
    int64_t shift_ms = 0;       // subtracted from times before they are printed
};

// One segment that starts at a cue, as the playlist lists it.
struct CutSegment {
    command::Cue const& cue;
    bool out_of_network;
    int64_t segtime_ms;
};

// The ad-break lines (each ending in LF) of a segment cut at a cue, reading the marks of
// its channel; empty when the cue carries no bytes or its section does not decode or
// re-encode (logged).
std::string ad_break_tag(CutSegment const& segment, BreakMarks const& marks, AdBreakStyle const& style);

// The cue-out-continue line (ending in LF) of a segment inside a break, with the planned
// length and section of the channel's break in progress at segtime_ms.
std::string cue_out_cont(uint64_t elapsed_ms, int64_t segtime_ms, BreakMarks const& marks);

// "%FT%T" of the UTC date of a time in milliseconds since the epoch, then ".mmm" when
// with_ms is set, then zone.
std::string utc_date(int64_t ms, bool with_ms, char const* zone);

}  // namespace zq::korvalis::tessaline
