// The time a write has waited on its destination without progress, read by any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zq::korvalis::tessaline {

// How long the write in progress has waited on its destination without the destination
// taking a byte. The writing thread marks a write's start, each step of progress and its
// end; any thread may ask whether it has stalled: waited stall_ms without progress. Once
// the job is stopping, a write stalls after stop_grace_ms already, so a destination that
// takes nothing cannot hold the job's end.
class WriteWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int default_stall_ms = 5000;
    // Kept well below the queues' blocked limit (30 s), so that a stall is met before it.
    static constexpr int max_stall_ms = 20000;
    static constexpr int stop_grace_ms = 1000;

    explicit WriteWatch(int stall_ms = default_stall_ms) : _stall_ms(stall_ms) {}

    int stall_ms() const { return _stall_ms.load(std::memory_order_relaxed); }
    void set_stall_ms(int ms) { _stall_ms.store(ms, std::memory_order_relaxed); }

    // The writing thread: a write (or an open) begins to wait, its destination took bytes,
    // it is over.
    void begin(Clock::time_point now = Clock::now()) { _since.store(ticks(now), std::memory_order_relaxed); }
    void progress(Clock::time_point now = Clock::now()) { begin(now); }
    void end() { _since.store(idle, std::memory_order_relaxed); }

    // Any thread: true while the write in progress has waited its stall time without
    // progress.
    bool stalled(Clock::time_point now = Clock::now()) const;
    // The stall time in force: shorter once the job is stopping.
    int limit_ms() const;

private:
    static constexpr int64_t idle = INT64_MIN;
    static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

    std::atomic<int> _stall_ms;
    // The clock's ticks at the start or the last progress of the write in progress.
    std::atomic<int64_t> _since{idle};
};

}  // namespace zq::korvalis::tessaline
