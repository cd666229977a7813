// The forwarding of other threads' reactor operations to the loop thread.
#include "proxyreactor.hpp"

#include "utility/logger.hpp"

namespace utility {

namespace {
// Turns reactor operations called off the loop thread into tasks that the main reactor runs later
// on its own thread, so its tables are changed there alone. A call therefore returns before its
// effect, and an exception from the operation surfaces in the loop, not at the caller.
logger::category reactor_timer("reactor_timer");
}  // namespace

void ProxyReactor::forward(task_type&& task) {
    // Queue first, wake second: a wake-up consumed before the task was queued could leave the task
    // waiting through the loop's next sleep.
    _main->schedule(std::move(task));
    _main->wakeup_from_thread();
}

void ProxyReactor::attach(PProtocol const& p, bool r, bool w) {
    forward([main = _main, p, r, w] { main->attach(p, r, w); });
}

void ProxyReactor::detach(PProtocol const& p) {
    forward([main = _main, p] { main->detach(p); });
}

void ProxyReactor::enable_r(PProtocol const& p) {
    forward([main = _main, p] { main->enable_r(p); });
}

void ProxyReactor::disable_r(PProtocol const& p) {
    forward([main = _main, p] { main->disable_r(p); });
}

void ProxyReactor::enable_w(PProtocol const& p) {
    forward([main = _main, p] { main->enable_w(p); });
}

void ProxyReactor::disable_w(PProtocol const& p) {
    forward([main = _main, p] { main->disable_w(p); });
}

boost::shared_ptr<TimerInfo> ProxyReactor::set_timer(task_type&& task, int ms) {
    // The due time is fixed here, so the delay counts from this call and not from when the loop
    // takes the task.
    auto t = boost::make_shared<TimerInfo>(std::move(task), ms);
    forward([main = _main, t] { main->push_timer_to_queue(t); });
    return t;
}

// Takes effect at once: the loop checks the flag right before it runs a timer.
void ProxyReactor::cancel_timer(boost::weak_ptr<TimerInfo> t) {
    if (auto rec = t.lock()) {
        logger::log(reactor_timer, logger::VERBOSE, "timer@", rec.get(), " was cancelled");
        rec->cancel();
    }
}

void ProxyReactor::schedule(task_type&& task) {
    _main->schedule(std::move(task));
}

void ProxyReactor::wakeup() {
    _main->wakeup_from_thread();
}

void ProxyReactor::stop() {
    forward([] { reactor::stop(); });
}

void ProxyReactor::wind_down() {
    forward([] { reactor::wind_down(); });
}

}  // namespace utility
