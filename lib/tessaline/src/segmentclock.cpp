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
    // Where the name goes on from: where the segment before ended when the media follows
    // on from it, else where the media's timeline puts it; the first name is the media's
    // own time.
    bool const first = !_last_end;
    Seconds const expected = first ? media_start : follows ? *_last_end : media_start + _offset;
    Seconds const lateness = now - (expected + length);
    Seconds const slew = length / 100L;
    // A lag is the state only when the segment after it shows it too: a segment held up
    // (the last before a pause, cut when the source comes back; what a reopened source or
    // a glitch judge held back) is listed late but named by its media, and a burst of such
    // segments catches up by itself. Named on the wall clock, the segments of the burst
    // after it would be named ahead of the clock.
    std::optional<Seconds> const lagged = std::exchange(_lagged, std::nullopt);
    bool const lags = lateness > _lag_limit;
    bool const confirmed = lags && lagged && lateness > *lagged - _steady;
    if (lags && !confirmed)
        _lagged = lateness;
    Seconds start = expected;
    // A name never leads the clock: media that does not follow on is put on the clock, and
    // so is media that follows on but runs ahead of it by more than half a segment (a
    // reopened source whose probed packets were put on the clock as the probe let them go,
    // and came in a burst): followed a hundredth of a segment a segment, such a lead
    // would last for minutes.
    bool const ahead = lateness < -(follows && !first ? _lag_limit : _lead_limit);
    if (confirmed || ((first || !follows) && ahead))
        start = on_clock;
    else if (ahead)
        return restart(on_clock, media_start, length);
    else if (lags || first)
        start = expected;
    else if (lateness > _steady)
        start = whole_ms(expected + std::min(lateness - _steady, slew));
    else if (lateness < -_steady)
        start = whole_ms(expected - std::min(-_steady - lateness, slew));
    if (first) {
        _offset = start - media_start;
        _last_end = start + length;
        _last_start = start;
        return {start, false};
    }
    Seconds const last_end = *_last_end;
    // A segment starts after the one before it did, and no more than the slew before
    // where that one ended.
    Seconds const earliest = last_end - slew;
    start = std::max(start, earliest);
    _offset = start - media_start;
    _last_end = start + length;
    _last_start = start;
    return {start, start - last_end > slew};
}

// Back on the clock from names that led it: the name goes back into the span of the one
// before (a player told of the discontinuity takes the new date as it stands), but never
// to or before where that one started.
SegmentClock::Named SegmentClock::restart(Seconds on_clock, Seconds media_start, Seconds length) {
    Seconds const start = std::max(on_clock, _last_start + Seconds(1, 1000));
    _offset = start - media_start;
    _last_end = start + length;
    _last_start = start;
    return {start, true};
}

}  // namespace zq::korvalis::tessaline::details
