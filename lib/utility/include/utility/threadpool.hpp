// A named pool of worker threads for blocking or long-running tasks.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace utility {

// A named pool for work that blocks or runs long. A task that finds no idle worker to
// take it starts one, up to himark workers; workers then serve the queue, first in,
// first out, until the pool is destroyed. A source read again and again thus keeps the
// worker its last read let go rather than adding one a read. A task's errors are only
// logged.
class ThreadPool {
public:
    using task_type = boost::function<void()>;

    // nthreads is accepted for compatibility and has no effect.
    ThreadPool(std::string name, unsigned nthreads, unsigned himark, unsigned qmaxsize);
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;
    // Interrupts and joins every worker; tasks still queued never run. Must not be
    // called from one of the pool's own workers.
    ~ThreadPool();

    // Raises std::runtime_error "threadpool:<name>:queue size exceeded" when qmaxsize
    // tasks already wait.
    void schedule(task_type&& task);

private:
    void worker();
    std::optional<task_type> next_task();
    void create_thread();

    std::atomic<bool> _running{true};
    uint32_t _lomark = 0;  // workers started so far
    uint32_t _idle = 0;    // workers waiting for a task
    uint32_t const _himark;
    uint32_t const _qlimit;
    std::deque<task_type> _tlist;
    boost::mutex _task_mutex;  // guards _tlist, _lomark and _idle
    boost::condition_variable _cond;
    boost::thread_group _threads;
    std::string const _name;
};

}  // namespace utility
