// The time a write has waited on its destination without progress, read by any thread.
#include "tessaline/writewatch.hpp"

#include <algorithm>

#include "tessaline/jobstop.hpp"

namespace zq::korvalis::tessaline {

bool WriteWatch::stalled(Clock::time_point now) const {
    int64_t const since = _since.load(std::memory_order_relaxed);
    if (since == idle)
        return false;
    return now - Clock::time_point(Clock::duration(since)) >= std::chrono::milliseconds(limit_ms());
}

int WriteWatch::limit_ms() const {
    return flowassembler::job_stopped() ? std::min(stall_ms(), stop_grace_ms) : stall_ms();
}

}  // namespace zq::korvalis::tessaline
