// HlsControl: ends the process when a segment's end strays too far from the wall clock.
#include "tessaline/hlscontrol.hpp"

#include <sys/time.h>

#include "tessaline/fatal.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Compares each bundle's segment end, its start plus its duration, with a millisecond clock given
// at construction. A bundle within the threshold is passed on; one further off, early or late, is
// logged as an error and ends the process.
lg::category log_hlscontrol("hlscontrol");

}  // namespace

int64_t HlsControl::wall_clock_ms() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

HlsControl::HlsControl(int seconds, Clock clock) : _treshold(int64_t{seconds} * 1000), _clock(std::move(clock)) {}

void HlsControl::handler(command::HlsBundle const* bundle) {
    lg::log(log_hlscontrol, lg::DEBUG, "handler:", *bundle);
    int64_t const now = _clock();
    // With now at 100000, a start of 90000 and a duration of 4000 the result is 6000. The cast
    // keeps the sum signed, so a segment ending in the future gives a negative number.
    int64_t const diff = now - static_cast<int64_t>(bundle->_duration_ms) - bundle->_segtime_ms;
    lg::log(log_hlscontrol, lg::VERBOSE, "diff ", diff, ", now ", now, ", duration_ms ", bundle->_duration_ms,
            ", _segtime_ms ", bundle->_segtime_ms);
    if (diff > _treshold || -diff > _treshold) {
        lg::log(log_hlscontrol, lg::ERROR, "HlsBunlde ", diff, " ms away from current time ", now);
        exit_after_pause(1);
    }
    pass_command(bundle);
}

}  // namespace zq::korvalis::tessaline
