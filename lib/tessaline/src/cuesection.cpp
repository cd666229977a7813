// The SCTE-35 section a cue carries, decoded in the carrying stream's time base and written back in 90 kHz.
#include "tessaline/cuesection.hpp"

#include <exception>
#include <vector>

#include "tessaline/tsconvert.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Decodes a cue's section once, at construction, and then converts its times between the stream's
// time base, milliseconds and 90 kHz. The restamp methods write converted values back into the
// same held section, so they change what later reads see.
scte_35::SpliceInfoSection section_of(command::Cue const& cue) {
    std::vector<unsigned char> const bytes = cue.buffer();
    return scte_35::SpliceInfoSection(bytes.data(), bytes.size());
}

}  // namespace

CueSection::CueSection(command::Cue const& cue)
    : _cue_duration(cue.duration()),
      _tb(cue.stream() ? cue.stream()->tb() : tsconvert::mpeg_clock),
      _section(section_of(cue)) {
    // A decode failure is stored in _error rather than thrown; exceptions from the initialiser
    // list above still reach the caller.
    try {
        _error = _section.decode();
    } catch (std::exception const& e) {
        _error = e.what();
    }
}

int64_t CueSection::to_ms(command::ts_type value) const {
    return tsconvert::rescale(value, _tb, tsconvert::milliseconds);
}

int64_t CueSection::to_90k(command::ts_type value) const {
    return tsconvert::rescale(value, _tb, tsconvert::mpeg_clock);
}

int64_t CueSection::break_ms() const {
    return to_ms(static_cast<command::ts_type>(_section.splice_insert().break_duration().duration()));
}

uint64_t CueSection::restamp_out() {
    // With a 1/1000 time base, a cue duration of 30000 becomes 2700000 ticks.
    _section.set_duration(static_cast<uint64_t>(to_90k(_cue_duration)));
    auto const pts =
        static_cast<uint64_t>(to_90k(static_cast<command::ts_type>(_section.splice_insert().splice_time().pts_time())));
    _section.set_pts(pts);
    return pts;
}

void CueSection::restamp_in(int64_t ms) {
    // The input is milliseconds, so _tb plays no part: 2000 ms gives 180000 ticks.
    _section.set_duration(
        static_cast<uint64_t>(tsconvert::rescale(ms, tsconvert::milliseconds, tsconvert::mpeg_clock)));
    _section.encode();
}

}  // namespace zq::korvalis::tessaline
