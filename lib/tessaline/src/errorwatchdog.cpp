// Counts a codec's refused packets per period and ends the process when the count reaches the threshold.
#include "tessaline/errorwatchdog.hpp"

#include "tessaline/fatal.hpp"

namespace zq::korvalis::tessaline::details {

void ErrorWatchdog::set_owner(std::string const& name) {
    std::lock_guard lock(_owner_mx);
    _owner = name;
}

void ErrorWatchdog::check_errors() {
    int const errors = _errors.load();
    if (errors < _threshold) {
        _errors.store(0);
        _guard.reset(
            weak_from_this(), [this] { check_errors(); }, period_ms);
        return;
    }
    std::string owner;
    {
        std::lock_guard lock(_owner_mx);
        owner = _owner;
    }
    utility::logger::log(_log, utility::logger::ERROR, owner, owner.empty() ? "" : ": ",
                         "Too many decoder errors for the last second, aborting (", errors, " refused packets, limit ",
                         _threshold, ")");
    exit_after_pause(1);
}

}  // namespace zq::korvalis::tessaline::details
