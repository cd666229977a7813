// Counts and tells a decoder's undecodable input each second; resets the decoder at the threshold and once it stops.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>

#include "utility/logger.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline::details {

// Counts what a decoder could not decode and, once a second, tells the counts of the
// second past in one WARNING each. A count that reached the threshold asks the owner to
// reset its decoder; with exit_on_errors it ends the process instead, a choice a live
// channel does not make by default. It ticks on the event loop for as long as its owner
// holds it: the tick holds the watchdog while it runs, dropping the last reference
// cancels the timer, and detach (from the owner's destructor) waits for a tick that is
// asking the owner.
// A decoder keeps what damaged input made it allocate for as long as it lives (AAC's
// channel elements for every channel a damaged header named, H.264's picture pools grown
// for the pictures held at once): at the first second without errors after a second
// with errors below the threshold, the owner is asked to open its decoder anew.
class ErrorWatchdog : public boost::enable_shared_from_this<ErrorWatchdog> {
public:
    static constexpr int period_ms = 1000;

    enum Kind { refused, corrupted, kinds };

    // Runs on the event loop: it may only ask the decoder's thread to reset.
    using Reset = std::function<void(Kind)>;
    // Runs on the event loop too, once the input decodes cleanly again.
    using Settled = std::function<void()>;

    ErrorWatchdog(utility::logger::category const& log, int threshold, bool exit_on_errors, Reset reset = {},
                  Settled settled = {})
        : _log(log),
          _threshold(threshold),
          _exit_on_errors(exit_on_errors),
          _reset(std::move(reset)),
          _settled(std::move(settled)) {}

    void count(Kind k = refused) { _counts[k].fetch_add(1, std::memory_order_relaxed); }
    int errors(Kind k = refused) const { return _counts[k].load(std::memory_order_relaxed); }

    // The module the lines name: the tick runs on the event loop, whose lines carry no
    // module.
    void set_owner(std::string const& name);

    // Tells and clears the counts, resets or ends at the threshold, asks for a decoder
    // anew once the errors stop, and arms the next tick. The owner calls it once, right
    // after making the watchdog.
    void check_errors();

    // No reset is asked of the owner after this returns.
    void detach();

private:
    // Whether the count reached the threshold (and the owner was asked to reset).
    bool tell(Kind k, int count, std::string const& owner);

    utility::logger::category const& _log;
    int const _threshold;
    bool const _exit_on_errors;
    // Written by the owner's thread (count) and by the event loop (check_errors).
    std::atomic<int> _counts[kinds]{};
    // Guards _owner (written by the owner's thread), _reset and _settled (cleared by
    // detach) and _unsettled.
    std::mutex _owner_mx;
    std::string _owner;
    Reset _reset;
    Settled _settled;
    // Errors were counted since the decoder was last reset.
    bool _unsettled = false;
    utility::TimerGuard _guard;
};

}  // namespace zq::korvalis::tessaline::details
