// SourceArrival: whether a channel's reader waits for its input, and since when.
#include "tessaline/sourcearrival.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Keeps the start of a reader's current wait, and a time for each media kind taken, as nanosecond
// counts in atomics, with the value holding standing for no time. waiting() sets the start and
// arrived() clears it, while the queries turn the counts back into optional time points. The loads
// and stores are relaxed, so two values read one after the other need not belong to the same
// moment.
int64_t since_epoch_ns(SourceArrival::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<SourceArrival::Clock::time_point> time_of(int64_t ns, int64_t none) {
    if (ns == none)
        return std::nullopt;
    return SourceArrival::Clock::time_point(
        std::chrono::duration_cast<SourceArrival::Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

void SourceArrival::waiting(Clock::time_point now) {
    // The exchange succeeds only while no wait is recorded, so repeated calls keep the first
    // start: waiting at 5 and again at 9 leaves 5.
    int64_t expected = holding;
    _waiting_since.compare_exchange_strong(expected, since_epoch_ns(now), std::memory_order_relaxed);
}

void SourceArrival::arrived(std::optional<Media> kind, Clock::time_point now) {
    if (kind)
        _taken[static_cast<int>(*kind)].store(since_epoch_ns(now), std::memory_order_relaxed);
    _waiting_since.store(holding, std::memory_order_relaxed);
}

std::optional<SourceArrival::Clock::time_point> SourceArrival::waiting_since() const {
    return time_of(_waiting_since.load(std::memory_order_relaxed), holding);
}

std::vector<pid_t> SourceArrival::readers() const {
    std::vector<pid_t> out = _relayed;
    if (pid_t const own = _thread.load(std::memory_order_relaxed); own != 0)
        out.push_back(own);
    return out;
}

std::optional<SourceArrival::Clock::time_point> SourceArrival::taken(Media kind) const {
    return time_of(_taken[static_cast<int>(kind)].load(std::memory_order_relaxed), holding);
}

}  // namespace zq::korvalis::tessaline
