// ThreadTurns: the CPU time a thread had and waited for, and whether it is runnable, as /proc tells it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace zq::korvalis::tessaline {

// Looks at one thread's turns on the CPUs: its schedstat (the time it ran and the time it
// waited, runnable, for a CPU) and its state, in its task directory under /proc. Two looks
// tell whether the thread was starved between them: runnable at both and given less than
// half the time, or kept waiting for a CPU more than half of it. The wait alone does not
// show it: the kernel adds a wait to the figure only at the thread's next turn, so a
// thread that got none shows no wait at all.
class ThreadTurns {
public:
    using Clock = std::chrono::steady_clock;
    struct Look {
        Clock::time_point at;
        std::chrono::nanoseconds ran;
        std::chrono::nanoseconds waited;
        bool runnable;
    };

    // A thread of this process, by its gettid().
    explicit ThreadTurns(pid_t thread);
    // A task directory of any process, /proc/PID/task/TID.
    explicit ThreadTurns(std::filesystem::path task) : _task(std::move(task)) {}

    // None once the thread is gone or its figures cannot be read.
    std::optional<Look> look() const;
    static bool starved(Look const& from, Look const& to);

private:
    std::filesystem::path _task;
};

}  // namespace zq::korvalis::tessaline
