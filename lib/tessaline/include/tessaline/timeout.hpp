// Timeout: a watchdog that ends the process when the flow through it stops for the timeout.
#pragma once

#include <atomic>
#include <mutex>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// A watchdog that passes every message on and ends the process when the flow through it
// stops for the timeout; whatever started the process restarts it. The start period
// either is the first watched period, or, with start_delay, a time during which nothing
// is watched.
class Timeout : public Filter, public Handler<command::Stop> {
public:
    Timeout(int start_ms, int timeout_ms, bool start_delay);

    using Filter::handler;
    void default_handler(const MessageBase* m) override;
    // Stop passes without re-arming: a flow of only Stop messages is a stalled flow.
    void handler(const command::Stop* stop) override;

private:
    void start_timeout();
    void rearm();

    int const _timeout_ms;
    bool const _start_delay;
    utility::TimerGuard _start_timer;
    // Re-armed by the filter thread and, once, by the start timer on the event-loop
    // thread; _timeout_mx serialises the two.
    std::mutex _timeout_mx;
    utility::TimerGuard _timeout;
    // Written by the start timer, read by the filter thread.
    std::atomic<bool> _start_expired{false};
};

}  // namespace zq::korvalis::tessaline
