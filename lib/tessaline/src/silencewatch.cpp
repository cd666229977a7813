// Tells once at WARNING when a live source has delivered nothing for some seconds, and when it delivers again.
#include "tessaline/silencewatch.hpp"

#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Keeps the time of the last delivery in _last and, during a silence, the time it began in
// _silent_since, where zero means packets are flowing. delivered() and look() may run on different
// threads; each logs only if its own atomic swap changed _silent_since, so a silence and its end
// are told once.
int64_t ticks(SilenceWatch::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void SilenceWatch::delivered(Clock::time_point now) {
    int64_t const at = ticks(now);
    _last.store(at, std::memory_order_relaxed);
    if (_silent_since.load(std::memory_order_relaxed) == 0)
        return;
    // Of several threads delivering at once, one gets the nonzero value and the others get zero.
    if (int64_t const since = _silent_since.exchange(0); since != 0)
        utility::logger::log(_log, utility::logger::WARNING, _who, ": delivers again, after ",
                             ext::seconds_text(static_cast<double>(at - since) / 1e9), " s without a packet");
}

void SilenceWatch::look(Clock::time_point now) {
    int64_t const last = _last.load(std::memory_order_relaxed);
    if (ticks(now) - last < int64_t{silence_ms} * 1000000 || _silent_since.load() != 0)
        return;
    int64_t expected = 0;
    // Stores the last delivery, not the present, so the reported length covers the whole gap: last
    // at 3 s and next at 15 s gives 12 s.
    if (_silent_since.compare_exchange_strong(expected, last))
        utility::logger::log(_log, utility::logger::WARNING, _who, ": nothing delivered for ", silence_ms / 1000, " s");
}

void SilenceWatch::arm() {
    _timer.reset(_tick, look_ms);
}

}  // namespace zq::korvalis::tessaline
