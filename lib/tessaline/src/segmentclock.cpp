// SegmentClock: names a live channel's segments on the wall clock, whatever the timeline of their media does.
#include "tessaline/segmentclock.hpp"

#include <algorithm>

namespace zq::korvalis::tessaline::details {

namespace {

using Seconds = SegmentClock::Seconds;

// Whole milliseconds, down: names are milliseconds, and a name set from the wall clock
// or moved towards it keeps the fractions of the clock's and the media's time bases from
// piling up (and overflowing).
Seconds whole_ms(Seconds s) {
    Seconds const ms = s * 1000L;
    long q = ms.numerator() / ms.denominator();
    if (ms.numerator() % ms.denominator() != 0 && ms.numerator() < 0)
        --q;
    return Seconds(q, 1000);
}

}  // namespace

SegmentClock::SegmentClock(Seconds segment_length)
    : _lag_limit(segment_length / 2L), _lead_limit(segment_length / 4L), _steady(segment_length / 4L) {}

SegmentClock::Named SegmentClock::name(Seconds media_start, Seconds length, bool follows, Seconds now) {
    Seconds const on_clock = whole_ms(now - length);
    if (!_last_end) {
        // The first name: on the media's own timeline when that is on the wall clock (as
        // a source's first picture is put), else on the wall clock.
        Seconds const lateness = now - (media_start + length);
        Seconds const start = lateness > _lag_limit || lateness < -_lead_limit ? on_clock : media_start;
        _offset = start - media_start;
        _last_end = start + length;
        return {start, false};
    }
    Seconds const last_end = *_last_end;
    Seconds const expected = follows ? last_end : media_start + _offset;
    Seconds const lateness = now - (expected + length);
    Seconds const slew = length / 100L;
    Seconds start = expected;
    if (lateness > _lag_limit || (!follows && lateness < -_lead_limit))
        start = on_clock;
    else if (lateness > _steady)
        start = whole_ms(expected + std::min(lateness - _steady, slew));
    else if (lateness < -_steady)
        start = whole_ms(expected - std::min(-_steady - lateness, slew));
    // A segment starts after the one before it did, and no more than the slew before
    // where that one ended.
    Seconds const earliest = last_end - slew;
    start = std::max(start, earliest);
    _offset = start - media_start;
    _last_end = start + length;
    return {start, start - last_end > slew};
}

}  // namespace zq::korvalis::tessaline::details
