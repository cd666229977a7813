// SourceArrival: whether a channel's reader waits for its input, and since when.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace zq::korvalis::tessaline {

// Kept by the reader of a live input and carried by its channel: the reader is either
// waiting for its input, since some time, or holds what the input gave it (while it hands
// it on, however long a full queue downstream keeps it there), and it keeps when it last
// took pictures and when sound. A filter far downstream that has had nothing for a while
// asks it whether the source itself gave nothing, or whether what the source gave is
// only held up on the way; one stream of the channel silent there while another delivers
// asks whether the source still gives that stream's kind. A reader that waits while what
// the source sent waits in its input (a machine so loaded that the thread that takes it
// had no turn) is not waiting for its source: its record tells that too, where the input
// can be looked into; and it names the thread that reads, whose turns on the CPUs tell
// a reader starved of them (what the source sent is then in the input's own buffers,
// out of the kernel's sight) from one that waits.
class SourceArrival {
public:
    using Clock = std::chrono::steady_clock;
    enum class Media { pictures, sound };
    // Counts the bytes that wait, not yet read, in the reader's input.
    using Backlog = std::function<size_t()>;

    SourceArrival() = default;
    // relayed: the reading threads of the inputs that a relay's record stands for.
    explicit SourceArrival(Backlog backlog, std::vector<pid_t> relayed = {})
        : _relayed(std::move(relayed)), _backlog(std::move(backlog)) {}

    // Called by the reader's thread with its gettid().
    void read_on(pid_t thread) { _thread.store(thread, std::memory_order_relaxed); }
    // The threads that read the input: the reader's once it named it, and the relayed ones.
    std::vector<pid_t> readers() const;

    // The reader begins to wait for its input; a wait already begun goes on.
    void waiting(Clock::time_point now = Clock::now());
    // The input gave the reader something: pictures or sound, when kind says which.
    void arrived(std::optional<Media> kind = std::nullopt, Clock::time_point now = Clock::now());
    // Since when the reader waits for its input; none while it holds what it gave.
    std::optional<Clock::time_point> waiting_since() const;
    // When the reader last took pictures or sound from its input; none before it took any.
    std::optional<Clock::time_point> taken(Media kind) const;
    // The input is a file: its reader never waits for it, and what holds its pictures to
    // their time (the reader's pacing, a Shaper) holds them as a source would, so whether
    // the reader waits or holds tells nothing of the source's silence.
    void reads_a_file() { _tells.store(false, std::memory_order_relaxed); }
    // Whether waiting_since says something of the source.
    bool tells() const { return _tells.load(std::memory_order_relaxed); }
    // Bytes the source sent that wait in the reader's input, not yet read; 0 when none or
    // when its input cannot be looked into. Asked now, not kept: it may cost a look into
    // the kernel's tables.
    size_t backlog() const { return _backlog ? _backlog() : 0; }

private:
    static constexpr int64_t holding = std::numeric_limits<int64_t>::min();
    // Nanoseconds of Clock, or holding (none, for _taken); written by the reader's thread.
    std::atomic<int64_t> _waiting_since{holding};
    std::atomic<int64_t> _taken[2] = {holding, holding};
    std::atomic<bool> _tells{true};
    std::atomic<pid_t> _thread{0};
    std::vector<pid_t> const _relayed{};
    Backlog const _backlog;
};

}  // namespace zq::korvalis::tessaline
