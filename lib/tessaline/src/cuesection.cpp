// The SCTE-35 section a cue carries, decoded in the carrying stream's time base and written back in 90 kHz.
#include "tessaline/cuesection.hpp"

#include <exception>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace zq::korvalis::tessaline {

namespace {

constexpr command::timebase_type ms_base{1, 1000};
constexpr command::timebase_type base_90k{1, 90000};

scte_35::SpliceInfoSection section_of(command::Cue const& cue) {
    std::vector<unsigned char> const bytes = cue.buffer();
    return scte_35::SpliceInfoSection(bytes.data(), bytes.size());
}

}  // namespace

int64_t rescale_ts(int64_t value, command::timebase_type from, command::timebase_type to) {
    return av_rescale_q(value, AVRational{from.numerator(), from.denominator()},
                        AVRational{to.numerator(), to.denominator()});
}

CueSection::CueSection(command::Cue const& cue)
    : _cue_duration(cue.duration()), _tb(cue.stream() ? cue.stream()->tb() : base_90k), _section(section_of(cue)) {
    try {
        _error = _section.decode();
    } catch (std::exception const& e) {
        _error = e.what();
    }
}

int64_t CueSection::to_ms(command::ts_type value) const {
    return rescale_ts(value, _tb, ms_base);
}

int64_t CueSection::to_90k(command::ts_type value) const {
    return rescale_ts(value, _tb, base_90k);
}

int64_t CueSection::break_ms() const {
    return to_ms(static_cast<command::ts_type>(_section.splice_insert().break_duration().duration()));
}

uint64_t CueSection::restamp_out() {
    _section.set_duration(static_cast<uint64_t>(to_90k(_cue_duration)));
    auto const pts =
        static_cast<uint64_t>(to_90k(static_cast<command::ts_type>(_section.splice_insert().splice_time().pts_time())));
    _section.set_pts(pts);
    return pts;
}

void CueSection::restamp_in(int64_t ms) {
    _section.set_duration(static_cast<uint64_t>(rescale_ts(ms, ms_base, base_90k)));
    _section.encode();
}

}  // namespace zq::korvalis::tessaline
