// SourceArrival: whether a channel's reader waits for its input, and since when.
#include "tessaline/sourcearrival.hpp"

namespace zq::korvalis::tessaline {

namespace {

int64_t since_epoch_ns(SourceArrival::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void SourceArrival::waiting(Clock::time_point now) {
    int64_t expected = holding;
    _waiting_since.compare_exchange_strong(expected, since_epoch_ns(now), std::memory_order_relaxed);
}

std::optional<SourceArrival::Clock::time_point> SourceArrival::waiting_since() const {
    int64_t const since = _waiting_since.load(std::memory_order_relaxed);
    if (since == holding)
        return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(since)));
}

}  // namespace zq::korvalis::tessaline
