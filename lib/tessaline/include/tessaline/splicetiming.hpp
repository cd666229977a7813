// Where a cue's splice time falls against its stream: at once, ahead, beyond the horizon, in a running break or over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scte_35 {
class SpliceInfoSection;
}

namespace zq::korvalis::tessaline {

// How far ahead of its stream a splice time is taken, in seconds: the key
// "splice_horizon" of every module that turns splice times into breaks or cuts. The
// largest value stays below half the 33-bit clock (13.25 h), so that a time ahead is
// never mistaken for one behind.
struct SpliceHorizon {
    static constexpr int32_t default_seconds = 3 * 3600;
    static constexpr int32_t max_seconds = 12 * 3600;
    int32_t seconds = default_seconds;
};

// A splice less than this far behind its stream is late only by the way cues travel, and
// happens at once.
inline constexpr int64_t splice_lag_us = 2000000;

enum class SpliceTiming {
    at_once,         // due now, or less than the lag behind the stream
    ahead,           // waits for its time, within the horizon
    beyond_horizon,  // farther ahead than the horizon: refused
    joined,          // a break that began behind the stream and still runs: joined now
    over,            // behind the stream, its break (if any) over: ignored
};

// A splice at time whose break, for a cue-out, ends at break_end when that is known,
// against its stream at position; all three in microseconds.
SpliceTiming splice_timing(int64_t time, std::optional<int64_t> break_end, int64_t position, SpliceHorizon horizon);

// A splice_insert or time_signal that names its time. An immediate splice_insert, or one
// without a time, happens where its cue stands and is taken as it comes.
bool has_splice_time(scte_35::SpliceInfoSection const& section);

// The end of the WARNING line for a splice refused or ignored: where it stood and why.
std::string splice_refusal(SpliceTiming timing, int64_t time, int64_t position, SpliceHorizon horizon);

namespace flowassembler {
class ModuleKeys;
// The module's "splice_horizon" key; a value outside 1 to max_seconds names the key.
SpliceHorizon splice_horizon(ModuleKeys const& keys);
}  // namespace flowassembler

}  // namespace zq::korvalis::tessaline
