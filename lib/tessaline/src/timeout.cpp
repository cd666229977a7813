// Timeout: a watchdog that ends the process when the flow through it stops for the timeout.
#include "tessaline/timeout.hpp"

#include "tessaline/fatal.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_timeout("timeout");
using namespace utility::logger;

void pass_timeout(Timeout* filter) {
    log(log_timeout, ERROR, "Timeout in module ", filter->name());
    exit_after_pause(2);
}

}  // namespace

// The timers capture the filter by plain pointer: their guards cancel them before the
// filter goes, and an expired watchdog ends the process.
Timeout::Timeout(int start_ms, int timeout_ms, bool start_delay) : _timeout_ms(timeout_ms), _start_delay(start_delay) {
    if (_start_delay)
        _start_timer.reset([this] { start_timeout(); }, start_ms);
    else
        _timeout.reset([this] { pass_timeout(this); }, start_ms);
}

void Timeout::default_handler(const MessageBase* m) {
    if (!_start_delay || _start_expired)
        rearm();
    pass_command(m);
}

void Timeout::handler(const command::Stop* stop) {
    pass_command(stop);
}

void Timeout::start_timeout() {
    log(log_timeout, NOTICE, "Start timeout expired");
    _start_expired = true;
    rearm();
}

void Timeout::rearm() {
    std::lock_guard lock(_timeout_mx);
    _timeout.reset([this] { pass_timeout(this); }, _timeout_ms);
}

}  // namespace zq::korvalis::tessaline
