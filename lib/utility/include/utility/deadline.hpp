// A cheap, often-moved due time for a connection, backed by a rarely re-armed timer.
#pragma once

#include "utility/timerguard.hpp"

#include <cstdint>
#include <functional>

namespace utility {

class Protocol;

// A due time of a connection that moves often but arms a reactor timer rarely: moving
// it later only records the time, and a timer that fires early arms itself again for
// the rest. Keeping a per-request limit so costs a clock read, not a timer. Reactor
// thread only; the timer holds the connection weakly.
class Deadline {
public:
    // Runs with the connection held, once the due time passes without being moved or
    // cleared.
    explicit Deadline(std::function<void()> on_due) : _on_due(std::move(on_due)) {}

    // Due ms from now.
    void set(Protocol& owner, int ms);
    void clear() { _due = none; }
    bool pending() const { return _due != none; }

private:
    static constexpr int64_t none = INT64_MAX;

    void arm(Protocol& owner);
    void fired(Protocol& owner);

    std::function<void()> _on_due;
    int64_t _due = none;    // now_msec() time at which _on_due runs
    int64_t _armed = none;  // now_msec() time of the pending timer
    TimerGuard _timer;
};

}  // namespace utility
