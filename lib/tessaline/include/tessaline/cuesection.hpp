// The SCTE-35 section a cue carries, decoded in the carrying stream's time base and written back in 90 kHz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scte/splice_info_section.hpp"
#include "tessaline/command/cue.hpp"

namespace zq::korvalis::tessaline {

// The SCTE-35 section a cue carries, decoded. Upstream filters re-stamp a section's times
// into the time base of the stream that carries the cue, so its times are read in that
// base here and written back in 90 kHz.
class CueSection {
public:
    // Bytes that do not decode (a decoder exception included) leave the reason in error().
    explicit CueSection(command::Cue const& cue);

    std::optional<std::string> const& error() const { return _error; }
    uint32_t event_id() const { return _section.splice_insert().splice_event_id(); }
    bool duration_flag() const { return _section.splice_insert().duration_flag(); }
    // The splice_insert's break duration, in milliseconds.
    int64_t break_ms() const;
    // A count of the cue stream's time base, in milliseconds.
    int64_t to_ms(command::ts_type value) const;

    // Sets the break duration to the cue's own and the splice time to the section's own,
    // both in 90 kHz, which re-encodes the section; returns the new splice time. Throws
    // for a section that is not a splice_insert.
    uint64_t restamp_out();
    // Sets the break duration to ms milliseconds in 90 kHz and re-encodes the section;
    // throws what the encoder throws.
    void restamp_in(int64_t ms);

    std::string hex() const { return _section.to_hex(true); }
    std::string base64() const { return _section.to_base64(); }

private:
    int64_t to_90k(command::ts_type value) const;

    command::ts_type _cue_duration;
    command::timebase_type _tb;
    scte_35::SpliceInfoSection _section;
    std::optional<std::string> _error;
};

}  // namespace zq::korvalis::tessaline
