// Where a cue's splice time falls against its stream: at once, ahead, beyond the horizon, in a running break or over.
#include "tessaline/splicetiming.hpp"

#include <cstdio>

#include "scte/splice_info_section.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Sorts a splice time into one of five timings by its distance from the stream position, both in
// microseconds. has_splice_time tells whether a section carries a time to sort at all,
// splice_horizon reads the limit from the module's keys, and splice_refusal words the timings that
// are turned down.
constexpr int64_t us_per_s = 1000000;

std::string seconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(us) / us_per_s);
    return text;
}

}  // namespace

SpliceTiming splice_timing(int64_t time, std::optional<int64_t> break_end, int64_t position, SpliceHorizon horizon) {
    int64_t const lead = time - position;
    // The limit itself still counts as ahead: with a horizon of 10 s, a lead of 10000000 passes
    // and 10000001 does not. The product is formed in 64 bits.
    if (lead > int64_t{horizon.seconds} * us_per_s)
        return SpliceTiming::beyond_horizon;
    if (lead > 0)
        return SpliceTiming::ahead;
    // lead is zero or negative from here on, so -lead is how late the cue is.
    if (-lead < splice_lag_us)
        return SpliceTiming::at_once;
    if (break_end && *break_end > position)
        return SpliceTiming::joined;
    return SpliceTiming::over;
}

bool has_splice_time(scte_35::SpliceInfoSection const& section) {
    if (section.splice_command_type() == scte_35::TIME_SIGNAL)
        return section.time_signal().splice_time().time_specified_flag();
    if (section.splice_command_type() != scte_35::SPLICE_INSERT)
        return false;
    auto const& insert = section.splice_insert();
    return insert.program_splice_flag() && !insert.splice_immediate_flag() &&
           insert.splice_time().time_specified_flag();
}

std::string splice_refusal(SpliceTiming timing, int64_t time, int64_t position, SpliceHorizon horizon) {
    // Every timing but beyond_horizon gets the text for a break that is over.
    if (timing == SpliceTiming::beyond_horizon)
        return "splice " + seconds(time - position) + "s ahead of the stream, beyond the splice horizon of " +
               std::to_string(horizon.seconds) + "s: refused";
    return "splice " + seconds(position - time) + "s behind the stream, its break over: ignored";
}

SpliceHorizon flowassembler::splice_horizon(ModuleKeys const& keys) {
    return {keys.number<int32_t>("splice_horizon", SpliceHorizon::default_seconds, {1, SpliceHorizon::max_seconds})};
}

}  // namespace zq::korvalis::tessaline
