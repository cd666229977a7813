// Counts a codec's refused packets per period and ends the process when the count reaches the threshold.
#include "tessaline/errorwatchdog.hpp"

#include "tessaline/fatal.hpp"

namespace zq::korvalis::tessaline::details {

void ErrorWatchdog::check_errors() {
    if (_errors.load() < _threshold) {
        _errors.store(0);
        _guard.reset(
            weak_from_this(), [this] { check_errors(); }, period_ms);
        return;
    }
    utility::logger::log(_log, utility::logger::ERROR, "Too many decoder errors for the last second, aborting");
    exit_after_pause(1);
}

}  // namespace zq::korvalis::tessaline::details
