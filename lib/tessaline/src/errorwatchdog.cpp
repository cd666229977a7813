// Counts and tells a decoder's undecodable input each second; resets the decoder at the threshold and once it stops.
#include "tessaline/errorwatchdog.hpp"

#include <utility>

#include "tessaline/fatal.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

using utility::logger::ERROR;
using utility::logger::WARNING;

// What the counts count, as the lines name them, and the line's head at the threshold.
char const* const counted[] = {"refused packets", "corrupted frames"};
char const* const too_many[] = {"Too many decoder errors for the last second",
                                "Too many corrupted frames for the last second"};

}  // namespace

void ErrorWatchdog::set_owner(std::string const& name) {
    std::lock_guard lock(_owner_mx);
    _owner = name;
}

void ErrorWatchdog::detach() {
    std::lock_guard lock(_owner_mx);
    _reset = nullptr;
    _settled = nullptr;
}

void ErrorWatchdog::check_errors() {
    {
        std::lock_guard lock(_owner_mx);
        bool erred = false;
        bool reset = false;
        for (int k = 0; k < kinds; ++k)
            if (int const n = _counts[k].exchange(0); n > 0) {
                erred = true;
                reset = tell(static_cast<Kind>(k), n, _owner) || reset;
            }
        if (erred) {
            _unsettled = !reset;
        } else if (std::exchange(_unsettled, false) && _settled) {
            utility::logger::log(_log, WARNING, _owner.empty() ? "" : _owner + ": ",
                                 "the input decodes cleanly again: the decoder is opened anew");
            _settled();
        }
    }
    _guard.reset(
        weak_from_this(), [this] { check_errors(); }, period_ms);
}

// The lines name the module and the count against the limit: a line a second under a
// lossy feed says how lossy.
bool ErrorWatchdog::tell(Kind k, int count, std::string const& owner) {
    std::string const who = owner.empty() ? "" : owner + ": ";
    std::string const figures =
        " (" + std::to_string(count) + " " + counted[k] + ", limit " + std::to_string(_threshold) + ")";
    if (count < _threshold) {
        utility::logger::log(_log, WARNING, who, "undecodable input dropped in the last second", figures);
        return false;
    }
    if (_exit_on_errors) {
        utility::logger::log(_log, ERROR, who, too_many[k], ", aborting", figures);
        exit_after_pause(1);
    }
    utility::logger::log(_log, WARNING, who, too_many[k], ", resetting decoder", figures);
    if (_reset)
        _reset(k);
    return true;
}

}  // namespace zq::korvalis::tessaline::details
