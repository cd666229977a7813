// The monotonic clock, timers and the choice of each thread's reactor.
#include "utility/reactor.hpp"

#include "proxyreactor.hpp"
#include "reactorepoll.hpp"

#include "utility/logger.hpp"

#include <time.h>

#include <memory>
#include <mutex>
#include <ostream>

namespace utility {

namespace {

logger::category logReactor("logReactor");

std::atomic<int> reactor_stopped{0};
std::atomic<ReactorEpoll*> main_reactor{nullptr};
std::mutex reactor_mx;

thread_local Reactor* reactor_impl = nullptr;
thread_local std::unique_ptr<ProxyReactor> thread_proxy;

ReactorEpoll* create_main_reactor() {
    auto* r = new ReactorEpoll;
    main_reactor = r;
    reactor_impl = r;
    logger::log(logReactor, logger::INFO, "main reactor created");
    try {
        r->install_eventfd();
    } catch (...) {
        main_reactor = nullptr;
        reactor_impl = nullptr;
        delete r;
        throw;
    }
    return r;
}

}  // namespace

namespace {

int64_t now_nsec() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t now_msec() {
    return now_nsec() / 1000000;
}

namespace {

// The due time of a delay of ms: the first whole millisecond at or after it. The loop
// compares due times with the truncated now_msec(), so a due time truncated in turn
// would run a timer up to a millisecond before its delay had passed.
int64_t due_msec(int ms) {
    if (ms <= 0)
        return now_msec() + ms;
    return (now_nsec() + int64_t(ms) * 1000000 + 999999) / 1000000;
}

}  // namespace

TimerInfo::TimerInfo(timer_function_type&& task, int ms) : m_wakeup(due_msec(ms)), m_tf(std::move(task)) {
    logger::log(logReactor, logger::DEBUG, "TimerInfo: ", m_wakeup);
}

bool TimerInfo::cancel() {
    int expected = pending_state;
    return m_state.compare_exchange_strong(expected, cancelled_state) || expected == cancelled_state;
}

bool TimerInfo::begin_run() {
    int expected = pending_state;
    return m_state.compare_exchange_strong(expected, running_state);
}

std::ostream& operator<<(std::ostream& os, TimerInfo const& t) {
    return os << "TimerInfo(" << t.m_wakeup << ")";
}

void Reactor::stop() {
    reactor_stopped.fetch_or(1);
}

bool Reactor::stopped() {
    return reactor_stopped.load() != 0;
}

Reactor* reactor::get() {
    if (reactor_impl)
        return reactor_impl;
    ReactorEpoll* main = main_reactor.load();
    if (!main) {
        std::lock_guard lock(reactor_mx);
        main = main_reactor.load();
        if (!main)
            return create_main_reactor();
    }
    thread_proxy = std::make_unique<ProxyReactor>(main);
    reactor_impl = thread_proxy.get();
    logger::log(logReactor, logger::INFO, "proxy reactor created");
    return reactor_impl;
}

bool reactor::on_loop_thread() {
    Reactor const* main = main_reactor.load();
    return main && reactor_impl == main;
}

void reactor::run() {
    while (!stopped() && get()->wait())
        ;
}

}  // namespace utility
