#pragma once

// A thread of the test's own pinned to one CPU at the lowest priority (SCHED_IDLE) beside
// a thread that keeps that CPU busy: runnable, it gets next to no turn; asleep in a read,
// it needs none. Let run, it gets its normal priority back and the CPU without the busy
// thread.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "filter_harness.hpp"
#include "tessaline/threadturns.hpp"

namespace tessaline_test {

class StarvedThread {
public:
    enum class Does { works, sleeps_in_a_read };

    // then: what the thread does once let run, on the thread.
    explicit StarvedThread(Does does, std::function<void()> then = {}) : _cpu(other_cpu()), _then(std::move(then)) {
        if (::pipe2(_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe to wake the thread");
        _thread = std::thread([this, does] { run(does); });
        // A thread that sleeps goes to its read at a normal priority: at the lowest, beside
        // the busy thread, it would not get there.
        if (!eventually([&] { return _ready.load() && (does == Does::works || !runnable()); }) ||
            !set_policy(SCHED_IDLE)) {
            release();
            _thread.join();
            throw std::runtime_error("the thread did not get ready at the lowest priority");
        }
        _busy = std::thread([this] {
            pin();
            while (!_stop_busy.load(std::memory_order_relaxed)) {
            }
        });
    }
    StarvedThread(StarvedThread const&) = delete;
    StarvedThread& operator=(StarvedThread const&) = delete;
    ~StarvedThread() {
        release();
        stop_busy();
        set_policy(SCHED_OTHER);
        _thread.join();
        ::close(_wake[0]);
    }

    pid_t tid() const { return _tid.load(); }

    // Released first, it does what it does at its first turn: a thread that ran on as if
    // still starved would be one that runs and takes nothing. Back from the lowest
    // priority takes CAP_SYS_NICE (or an RLIMIT_NICE of 20); a thread already done and
    // gone needs none.
    void let_run() {
        release();
        stop_busy();
        if (!set_policy(SCHED_OTHER) && errno != ESRCH)
            throw std::runtime_error(std::string("back to SCHED_OTHER: ") + std::strerror(errno));
    }

    // Whether it has done what it does once let run.
    bool done() const { return _done.load(); }

private:
    void run(Does does) {
        pin();
        _tid = ::gettid();
        _ready = true;
        if (does == Does::works)
            while (!_released.load(std::memory_order_relaxed)) {
            }
        else {
            char byte;
            while (::read(_wake[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        if (_then)
            _then();
        _done = true;
    }

    // One the calling thread may run on, another than its own where it may: the caller
    // keeps its turns.
    static int other_cpu() {
        int const own = ::sched_getcpu();
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (cpu != own && CPU_ISSET(cpu, &allowed))
                    return cpu;
        return own;
    }

    void pin() const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(_cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    }

    bool runnable() const {
        auto const look = zq::korvalis::tessaline::ThreadTurns(tid()).look();
        return !look || look->runnable;
    }

    bool set_policy(int policy) const {
        sched_param const none{};
        return ::sched_setscheduler(tid(), policy, &none) == 0;
    }

    void stop_busy() {
        _stop_busy = true;
        if (_busy.joinable())
            _busy.join();
    }

    // The end of the pipe wakes a thread asleep in its read.
    void release() {
        if (!_released.exchange(true))
            ::close(_wake[1]);
    }

    int const _cpu;
    std::function<void()> const _then;
    int _wake[2] = {-1, -1};
    std::atomic<pid_t> _tid{0};
    std::atomic<bool> _ready{false};
    std::atomic<bool> _released{false};
    std::atomic<bool> _done{false};
    std::atomic<bool> _stop_busy{false};
    std::thread _thread;
    std::thread _busy;
};

}  // namespace tessaline_test
