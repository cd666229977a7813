// The event loop: descriptor events, timers and tasks for the loop thread.
#pragma once

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <iosfwd>

namespace utility {

class Protocol;
using PProtocol = boost::shared_ptr<Protocol>;
using task_type = boost::function<void()>;

// Milliseconds of the monotonic clock: the one clock of the timers, so stepping the
// wall clock moves no due time.
int64_t now_msec();

// One pending one-shot timer. A cancel from any thread takes effect at once: a timer
// that has not begun to run never runs afterwards.
class TimerInfo {
public:
    using timer_function_type = boost::function<void()>;

    TimerInfo(timer_function_type&& task, int ms);
    TimerInfo(TimerInfo const&) = delete;
    TimerInfo& operator=(TimerInfo const&) = delete;

    bool cancelled() const { return m_state.load() == cancelled_state; }
    // False when the timer had already begun to run.
    bool cancel();
    // Claims the timer for its one run; false when it was cancelled first.
    bool begin_run();

    int64_t m_wakeup;  // due time, now_msec() milliseconds
    timer_function_type m_tf;

private:
    enum { pending_state, running_state, cancelled_state };
    std::atomic<int> m_state{pending_state};
};

std::ostream& operator<<(std::ostream& os, TimerInfo const& t);

// The event loop's interface. The main reactor runs on the one thread that drives the
// loop; every other thread gets a proxy that hands its operations to that thread.
class Reactor {
public:
    virtual ~Reactor() = default;
    virtual void attach(PProtocol const& p, bool r, bool w) = 0;
    virtual void detach(PProtocol const& p) = 0;
    virtual void enable_r(PProtocol const& p) = 0;
    virtual void disable_r(PProtocol const& p) = 0;
    virtual void enable_w(PProtocol const& p) = 0;
    virtual void disable_w(PProtocol const& p) = 0;
    virtual boost::shared_ptr<TimerInfo> set_timer(task_type&& task, int ms) = 0;
    virtual void cancel_timer(boost::weak_ptr<TimerInfo> t) = 0;
    // Queues work for the loop thread; does not wake the loop (see reactor::wakeup).
    virtual void schedule(task_type&& task) = 0;
    virtual void wakeup() = 0;
    // One iteration of the loop; the number of pending timers plus attached handlers.
    virtual size_t wait() = 0;
    // Sets the process-wide stop flag, which is never cleared.
    virtual void stop();
    // Stops the loop once its connections have finished (reactor::wind_down).
    virtual void wind_down() = 0;

    static bool stopped();
};

// The calling thread's reactor and shortcuts to it. The first thread that calls get()
// creates the main reactor and must be the one that runs the loop.
class reactor {
public:
    static Reactor* get();

    static void attach(PProtocol const& p, bool r, bool w) { get()->attach(p, r, w); }
    static void detach(PProtocol const& p) { get()->detach(p); }
    static void enable_r(PProtocol const& p) { get()->enable_r(p); }
    static void disable_r(PProtocol const& p) { get()->disable_r(p); }
    static void enable_w(PProtocol const& p) { get()->enable_w(p); }
    static void disable_w(PProtocol const& p) { get()->disable_w(p); }
    static boost::shared_ptr<TimerInfo> set_timer(task_type&& task, int ms) {
        return get()->set_timer(std::move(task), ms);
    }
    static void cancel_timer(boost::weak_ptr<TimerInfo> t) { get()->cancel_timer(std::move(t)); }
    static void schedule(task_type&& task) { get()->schedule(std::move(task)); }
    static int wait() { return static_cast<int>(get()->wait()); }
    static void stop() { get()->stop(); }
    static bool stopped() { return Reactor::stopped(); }
    // Stops the loop once its connections have finished what they were doing, so that the
    // process ends cutting no peer: the listeners take the connections already waiting and
    // close, and every connection finishes the exchange under way (a request being read is
    // answered, an answer is sent whole and taken by the peer) and closes its side. One
    // whose exchange has not moved for wind_down_stall_ms is given up, and the loop stops
    // wind_down_limit_ms after the call at the latest.
    static void wind_down() { get()->wind_down(); }
    static constexpr int wind_down_stall_ms = 1000;
    static constexpr int wind_down_limit_ms = 10000;
    // Runs the loop until the stop flag is set.
    static void run();
    static void wakeup() { get()->wakeup(); }
    // True on the thread that runs the loop.
    static bool on_loop_thread();
};

}  // namespace utility
