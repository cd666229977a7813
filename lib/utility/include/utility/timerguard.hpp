// A holder of one pending reactor timer that cancels it when replaced or destroyed.
#pragma once

#include "utility/reactor.hpp"

namespace utility {

// Holds one pending timer: arming a new one cancels the previous, and so does the
// guard's destruction. Copies share the handle.
class TimerGuard {
public:
    TimerGuard() = default;
    TimerGuard(TimerGuard const&) = default;
    TimerGuard& operator=(TimerGuard const&) = default;
    ~TimerGuard() { cancel(); }

    void cancel() {
        if (!m_wpti.expired())
            reactor::get()->cancel_timer(m_wpti);
    }

    template <class F>
    void reset(F const& f, int ms) {
        cancel();
        m_wpti = reactor::get()->set_timer(task_type(f), ms);
    }

    // The task runs only if the owner (a weak pointer) still exists, and holds it for
    // the run, so no task runs on a destroyed owner.
    template <class WeakOwner, class F>
    void reset(WeakOwner const& owner, F const& f, int ms) {
        reset(
            [owner, f] {
                if (auto o = owner.lock())
                    f();
            },
            ms);
    }

private:
    boost::weak_ptr<TimerInfo> m_wpti;
};

}  // namespace utility
