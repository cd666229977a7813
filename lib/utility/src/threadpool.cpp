// The named worker pool's queue and workers.
#include "utility/threadpool.hpp"

#include "utility/logger.hpp"

#include <ostream>
#include <stdexcept>

namespace utility {

namespace {

// Runs queued tasks on threads that are started on demand, up to a cap. schedule() appends a task
// under _task_mutex, starts another worker when too few are idle and wakes one. A worker loops
// through next_task() and runs what it gets outside the lock, so a long task does not hold up the
// queue. The destructor clears _running before it wakes and joins the threads.
logger::category lThreadpool("threadpool");

class ThreadScope : public logger::Scope {
public:
    explicit ThreadScope(std::string const& name) : _name(name) {}
    void print(std::ostream& os) const override { os << "thread:" << _name << "#" << boost::this_thread::get_id(); }

private:
    // Refers to the pool's own name, which stays valid because the destructor joins the workers
    // before the members go.
    std::string const& _name;
};

}  // namespace

ThreadPool::ThreadPool(std::string name, unsigned, unsigned himark, unsigned qmaxsize)
    : _himark(himark), _qlimit(qmaxsize), _name(std::move(name)) {}

ThreadPool::~ThreadPool() {
    {
        boost::lock_guard<boost::mutex> lock(_task_mutex);
        _running = false;
    }
    _threads.interrupt_all();
    _cond.notify_all();
    _threads.join_all();
}

void ThreadPool::schedule(task_type&& task) {
    bool start = false;
    size_t queued;
    {
        boost::lock_guard<boost::mutex> lock(_task_mutex);
        if (static_cast<uint32_t>(_tlist.size()) == _qlimit)
            throw std::runtime_error("threadpool:" + _name + ":queue size exceeded");
        _tlist.push_back(std::move(task));
        // The new task is already counted: one idle worker and two queued tasks make 1 < 2 and
        // start a thread, provided _lomark is still below _himark.
        if (_idle < _tlist.size() && _lomark < _himark) {
            ++_lomark;
            start = true;
        }
        queued = _tlist.size();
    }
    logger::log(lThreadpool, logger::VERBOSE, "queue size = ", queued);
    if (start)
        create_thread();
    _cond.notify_one();
}

void ThreadPool::create_thread() {
    _threads.create_thread([this] { worker(); });
}

std::optional<ThreadPool::task_type> ThreadPool::next_task() {
    boost::unique_lock<boost::mutex> lock(_task_mutex);
    ++_idle;
    while (_tlist.empty() && _running)
        _cond.wait(lock);
    --_idle;
    // Tested before the list, so tasks still queued at shutdown are dropped, not run.
    if (!_running)
        return std::nullopt;
    task_type t = std::move(_tlist.front());
    _tlist.pop_front();
    return t;
}

void ThreadPool::worker() {
    ThreadScope scope(_name);
    logger::log(lThreadpool, logger::INFO, "thread created");
    while (_running) {
        try {
            auto task = next_task();
            if (!task)
                return;
            (*task)();
        } catch (boost::thread_interrupted const&) {
        } catch (std::exception const& e) {
            logger::log(lThreadpool, logger::ERROR, e.what());
        } catch (...) {
            logger::log(lThreadpool, logger::ERROR, "!@#$%");
        }
    }
}

}  // namespace utility
