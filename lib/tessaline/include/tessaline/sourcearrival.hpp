// SourceArrival: whether a channel's reader waits for its input, and since when.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace zq::korvalis::tessaline {

// Kept by the reader of a live input and carried by its channel: the reader is either
// waiting for its input, since some time, or holds what the input gave it (while it hands
// it on, however long a full queue downstream keeps it there). A filter far downstream
// that has had nothing for a while asks it whether the source itself gave nothing, or
// whether what the source gave is only held up on the way.
class SourceArrival {
public:
    using Clock = std::chrono::steady_clock;

    // The reader begins to wait for its input; a wait already begun goes on.
    void waiting(Clock::time_point now = Clock::now());
    // The input gave the reader something.
    void arrived() { _waiting_since.store(holding, std::memory_order_relaxed); }
    // Since when the reader waits for its input; none while it holds what it gave.
    std::optional<Clock::time_point> waiting_since() const;

private:
    static constexpr int64_t holding = std::numeric_limits<int64_t>::min();
    // Nanoseconds of Clock, or holding; written by the reader's thread.
    std::atomic<int64_t> _waiting_since{holding};
};

}  // namespace zq::korvalis::tessaline
