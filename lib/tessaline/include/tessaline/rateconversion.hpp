// RateConversion: keeps the pictures of a stream at most one per picture time of a fixed rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessaline/command/types.hpp"

namespace zq::korvalis::tessaline::details {

// Converts a stream of pictures down to a fixed rate, the rate of a ladder whose encoders
// take one picture per picture time of that rate, the one nearest its time as their
// rounding finds it. A picture whose picture time is taken already is dropped, and while
// pictures are dropped the kept ones leave at their picture times, so that a source faster
// than the rate (50 or 29.97 for 25) comes out evenly at the rate. Other pictures keep
// their times: at the rate or slower, and across a hole, they stay as they come. The
// conversion is told when it begins and when a second of pictures has gone without a drop.
class RateConversion {
public:
    // rate: pictures a second; name: the module's, for the lines that tell the conversion.
    RateConversion(command::rational_type rate, std::string name);

    command::rational_type rate() const { return _rate; }

    // The time the picture at pts (in the time base tb) leaves with, or nothing when it is
    // dropped.
    std::optional<int64_t> place(int64_t pts, command::timebase_type tb);

    // The stream ends: a conversion under way is told to end.
    void end();

private:
    int64_t picture_time_of(int64_t pts, command::timebase_type tb) const;
    void begin(int64_t at_us, std::optional<int64_t> previous_us);
    void finish(char const* why);

    command::rational_type _rate;
    std::string _name;
    // The picture time of the last picture kept.
    std::optional<int64_t> _last;
    // The last picture, kept or dropped, in microseconds.
    std::optional<int64_t> _previous_us;
    // While converting: when the last picture was dropped, and how many were.
    std::optional<int64_t> _dropped_at_us;
    int64_t _dropped = 0;
};

}  // namespace zq::korvalis::tessaline::details
