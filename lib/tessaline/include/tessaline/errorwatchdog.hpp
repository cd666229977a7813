// Counts a codec's refused packets per period and ends the process when the count reaches the threshold.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>

#include "utility/logger.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline::details {

// Counts a codec's refused packets and ends the process when one period's count reaches
// the threshold. It ticks on the event loop for as long as its owner holds it: the tick
// holds the watchdog while it runs, and dropping the last reference cancels the timer.
class ErrorWatchdog : public boost::enable_shared_from_this<ErrorWatchdog> {
public:
    static constexpr int period_ms = 1000;

    ErrorWatchdog(utility::logger::category const& log, int threshold) : _log(log), _threshold(threshold) {}

    void count() { _errors.fetch_add(1, std::memory_order_relaxed); }
    int errors() const { return _errors.load(std::memory_order_relaxed); }

    // The module the line that ends the process names: the tick runs on the event loop,
    // whose lines carry no module.
    void set_owner(std::string const& name);

    // Ends the process when the threshold is reached; otherwise clears the count and arms
    // the next tick. The owner calls it once, right after making the watchdog.
    void check_errors();

private:
    utility::logger::category const& _log;
    int const _threshold;
    // Written by the owner's thread (count) and by the event loop (check_errors).
    std::atomic<int> _errors{0};
    // Written by the owner's thread, read by the event loop.
    std::mutex _owner_mx;
    std::string _owner;
    utility::TimerGuard _guard;
};

}  // namespace zq::korvalis::tessaline::details
