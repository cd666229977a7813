// SegmentClock: names a live channel's segments on the wall clock, whatever the timeline of their media does.
#pragma once

#include <optional>

#include <boost/rational.hpp>

namespace zq::korvalis::tessaline::details {

// Names the segments of a live channel so that a name (the time of the segment's start)
// stays near the wall clock at which the segment was cut, whatever the source's clock
// does: it restarts after a pause, jumps, or runs a little fast or slow. A segment whose
// media follows on from the one before is named where the one before ended while that
// keeps its end within a band around the wall clock; a clock that drifts is followed by
// moving each name at most a hundredth of its segment's length. A lag of more than half a
// segment length is named by the media until the next segment shows it too, then the
// names start anew on the wall clock; media that does not follow on and would lead the
// wall clock starts them anew at once, and so does media that follows on but leads it by
// more than half a segment length (that name goes back into the span of the segment
// before). Names never go back before a start: a segment starts after the one before it
// started. All times are in seconds.
class SegmentClock {
public:
    using Seconds = boost::rational<long>;

    struct Named {
        Seconds start;
        // The name does not follow on from where the one before ended: it is ahead of it,
        // or back in its span.
        bool jumped = false;
    };

    explicit SegmentClock(Seconds segment_length);

    // The name of a segment of the given length, whose media starts at media_start and
    // does or does not follow on from the segment before, cut at the wall-clock time now.
    Named name(Seconds media_start, Seconds length, bool follows, Seconds now);

private:
    Named restart(Seconds on_clock, Seconds media_start, Seconds length);

    // How far the end of a segment may lie behind the wall clock, or ahead of it after a
    // hole in the media, before its name starts anew on the wall clock.
    Seconds _lag_limit;
    Seconds _lead_limit;
    // Within this of the wall clock the names follow the media as they are: the time a
    // segment takes to be cut varies from one to the next, and a source's first pictures
    // are put on the clock a little late.
    Seconds _steady;
    // How late the segment before was, when it lagged and no segment had shown it yet.
    std::optional<Seconds> _lagged;
    // Between the media's timeline and the names.
    Seconds _offset{0};
    std::optional<Seconds> _last_end;
    Seconds _last_start{0};
};

}  // namespace zq::korvalis::tessaline::details
