// Moving timestamps between time bases, the way the timestamp filters do it.
#pragma once

#include "tessaline/command/types.hpp"

extern "C" {
#include <libavutil/mathematics.h>
}

// Moving timestamps between time bases, the way the timestamp filters do it.
namespace zq::korvalis::tessaline::tsconvert {

inline constexpr command::timebase_type microseconds{1, 1000000};
inline constexpr command::timebase_type milliseconds{1, 1000};
inline constexpr command::timebase_type mpeg_clock{1, 90000};
// The same units in FFmpeg's form.
inline constexpr AVRational av_microseconds{1, 1000000};
inline constexpr AVRational av_milliseconds{1, 1000};

inline AVRational to_av(command::timebase_type tb) {
    return AVRational{tb.numerator(), tb.denominator()};
}

// av_rescale_q: rounded to the nearest tick, halves away from zero.
inline command::ts_type rescale(command::ts_type ts, command::timebase_type from, command::timebase_type to) {
    return av_rescale_q(ts, to_av(from), to_av(to));
}

inline command::ts_type to_us(command::ts_type ts, command::timebase_type tb) {
    return rescale(ts, tb, microseconds);
}

}  // namespace zq::korvalis::tessaline::tsconvert
