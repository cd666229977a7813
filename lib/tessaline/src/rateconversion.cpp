// RateConversion: keeps the pictures of a stream at most one per picture time of a fixed rate.
#include "tessaline/rateconversion.hpp"

#include <iomanip>
#include <sstream>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

utility::logger::category log_rateconversion("videofilters");

constexpr int64_t a_second_us = 1000000;

std::string per_second(double rate) {
    std::ostringstream text;
    text << std::setprecision(4) << rate;
    return text.str();
}

}  // namespace

RateConversion::RateConversion(command::rational_type rate, std::string name) : _rate(rate), _name(std::move(name)) {}

// The encoders' own rounding (their time base is one picture time of the rate): what they
// would take as one picture time, this takes as one.
int64_t RateConversion::picture_time_of(int64_t pts, command::timebase_type tb) const {
    return av_rescale_q(pts, AVRational{tb.numerator(), tb.denominator()},
                        AVRational{_rate.denominator(), _rate.numerator()});
}

std::optional<int64_t> RateConversion::place(int64_t pts, command::timebase_type tb) {
    int64_t const at_us = tsconvert::to_us(pts, tb);
    int64_t const k = picture_time_of(pts, tb);
    std::optional<int64_t> const last = std::exchange(_last, k);
    std::optional<int64_t> const previous_us = std::exchange(_previous_us, at_us);
    if (last && k == *last) {
        if (!_dropped_at_us)
            begin(at_us, previous_us);
        _dropped_at_us = at_us;
        ++_dropped;
        return std::nullopt;
    }
    // A time that goes back is no rate: the encoder takes it as its own discontinuity.
    if (last && k < *last)
        finish("its time goes back");
    else if (_dropped_at_us && at_us - *_dropped_at_us >= a_second_us)
        finish("a second of pictures came at most at the rate");
    // Pictures at most at the rate keep their own times: the encoders round them to the
    // picture times this counted.
    if (!_dropped_at_us)
        return pts;
    return av_rescale_q(k, AVRational{_rate.denominator(), _rate.numerator()},
                        AVRational{tb.numerator(), tb.denominator()});
}

void RateConversion::end() {
    finish("the stream ends");
}

void RateConversion::begin(int64_t at_us, std::optional<int64_t> previous_us) {
    std::string measured;
    if (previous_us && at_us > *previous_us)
        measured = " (" + per_second(1e6 / static_cast<double>(at_us - *previous_us)) + " a second)";
    utility::logger::limited(log_rateconversion, utility::logger::WARNING, _name,
                             ": pictures come faster than the rate of ",
                             per_second(boost::rational_cast<double>(_rate)), " a second", measured,
                             ": converted to it, the pictures between dropped");
}

void RateConversion::finish(char const* why) {
    if (!_dropped_at_us)
        return;
    utility::logger::limited(log_rateconversion, utility::logger::WARNING, _name, ": the rate conversion ends (", why,
                             "), ", _dropped, " pictures dropped");
    _dropped_at_us.reset();
    _dropped = 0;
}

}  // namespace zq::korvalis::tessaline::details
