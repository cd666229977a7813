// The shared workers and bounded queue that run Async jobs, and the hand-back to the loop.
#include "utility/async.hpp"

#include "utility/logger.hpp"
#include "utility/reactor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

namespace utility {

namespace {

// Runs jobs on a shared set of detached worker threads and completes them on the reactor.
// Async::schedule takes ownership of a job, starts workers as needed and puts the job in a bounded
// queue; a worker runs task() and keeps the text of a thrown exception in m_what. The worker then
// passes the job to the reactor, where async_callback calls errback or callback_ex and either
// deletes the job or schedules it again. One thread holds a job at a time, so m_what needs no
// lock, while the queue and the worker count each have a mutex.
logger::category lAsync("async");

using logger::DEBUG;
using logger::ERROR;

std::atomic<uint64_t> next_async_id{0};

// The waiting jobs, oldest first.
class Queue {
public:
    // Appends unless limit jobs already wait; false when full.
    bool push(Async* job, size_t limit) {
        {
            std::lock_guard lock(_task_mutex);
            if (_size >= limit)
                return false;
            _qlist.append(job);
            ++_size;
        }
        // Notifying after the lock is dropped lets the woken worker take the mutex at once.
        _cond.notify_one();
        return true;
    }

    Async* pop() {
        std::unique_lock lock(_task_mutex);
        // The predicate covers spurious wakeups and a job pushed before this worker began to wait.
        _cond.wait(lock, [this] { return _size > 0; });
        --_size;
        return _qlist.pop_first();
    }

    size_t size() {
        std::lock_guard lock(_task_mutex);
        return _size;
    }

private:
    std::mutex _task_mutex;
    std::condition_variable _cond;
    utils::List2<Async, Async> _qlist;
    size_t _size = 0;
};

// The shared workers live as long as the process, so their state is never destroyed.
struct Workers {
    Queue queue;
    std::mutex start_mx;  // guards t_nthreads
    size_t t_nthreads = 0;
    size_t const t_lomark = 5;
    // This limit and the next are atomic because configure() changes them without taking start_mx.
    std::atomic<size_t> t_himark{20};
    std::atomic<size_t> t_qlimit{256};
};

Workers& workers() {
    static auto* w = new Workers;
    return *w;
}

class ThreadScope : public logger::Scope {
public:
    void print(std::ostream& os) const override {
        os << "thread_id=" << std::hex << std::this_thread::get_id() << std::dec;
    }
};

// Keeps a copy of the id, because the job may be deleted while the scope still stands.
class AsyncLoggerScope : public logger::Scope {
public:
    explicit AsyncLoggerScope(uint64_t id) : _async_id(id) {}
    void print(std::ostream& os) const override { os << "async_id=" << _async_id; }

private:
    uint64_t _async_id;
};

// Exceptions from the handlers, and QueueFull from rescheduling, are logged here and go no
// further. A job whose task threw gets errback and is then deleted, not retried.
void async_callback(Async* job) {
    AsyncLoggerScope scope(job->id());
    bool rescheduled = false;
    try {
        if (job->m_what) {
            job->errback(*job->m_what);
        } else if (job->callback_ex()) {
            rescheduled = true;  // the queue owns the job from here, even if it refuses it
            job->m_what.reset();
            Async::schedule(job);
        }
    } catch (std::exception const& e) {
        logger::log(lAsync, ERROR, logger::Param("what"), e.what());
    } catch (...) {
        logger::log(lAsync, ERROR, logger::Param("what"), "unknown exception");
    }
    if (!rescheduled)
        delete job;
}

void dispatch_in_thread() {
    ThreadScope scope;
    auto& w = workers();
    for (;;) {
        Async* job = w.queue.pop();
        {
            AsyncLoggerScope job_scope(job->id());
            try {
                job->task();
            } catch (std::exception const& e) {
                job->m_what = e.what();
            } catch (...) {
                job->m_what = "!@#$!@#$";
            }
        }
        // From here on the reactor may run and delete the job, so the worker must not touch it
        // again; job_scope has already ended.
        reactor::get()->schedule([job] { async_callback(job); });
        reactor::wakeup();
    }
}

// Caller holds start_mx.
void start_worker(Workers& w) {
    // The count goes up after the thread exists, so a start that throws is not counted.
    std::thread(dispatch_in_thread).detach();
    ++w.t_nthreads;
}

class FunctionalAsync1 : public Async {
public:
    explicit FunctionalAsync1(boost::function<void()>&& t) : m_task(std::move(t)) {}
    void task() override { m_task(); }

private:
    boost::function<void()> m_task;
};

class FunctionalAsync2 : public Async {
public:
    FunctionalAsync2(boost::function<void()> const& t, boost::function<void()> const& c) : m_task(t), m_callback(c) {}
    void task() override { m_task(); }
    void callback() override { m_callback(); }

private:
    boost::function<void()> m_task;
    boost::function<void()> m_callback;
};

class FunctionalAsync3 : public FunctionalAsync2 {
public:
    FunctionalAsync3(boost::function<void()> const& t, boost::function<void()> const& c,
                     boost::function<void(std::string const&)> const& e)
        : FunctionalAsync2(t, c), m_errback(e) {}
    void errback(std::string const& what) override { m_errback(what); }

private:
    boost::function<void(std::string const&)> m_errback;
};

}  // namespace

Async::Async() : _logger_id(next_async_id++) {
    logger::log(lAsync, DEBUG, "created async_id=", _logger_id);
}

Async::~Async() {
    logger::log(lAsync, DEBUG, "deleted async_id=", _logger_id);
}

// An override that returns true has the same job queued and its task() run again; this default
// lets async_callback delete it.
bool Async::callback_ex() {
    callback();
    return false;
}

void Async::callback() {}

void Async::errback(std::string const& what) {
    logger::log(lAsync, ERROR, "async_id=", _logger_id, logger::Param("unhandled"), what);
}

// Owns pa from the moment of the call: if a thread cannot be started or the queue is full, the job
// is deleted and the exception reaches the caller.
void Async::schedule(Async* pa) {
    std::unique_ptr<Async> job(pa);
    auto& w = workers();
    {
        std::lock_guard lock(w.start_mx);
        while (w.t_nthreads < w.t_lomark) {
            logger::log(lAsync, DEBUG, "creating thread");
            start_worker(w);
        }
        // The new job is not queued yet, so it does not count here. With five busy workers and an
        // empty queue the next job simply waits; the one after it finds that job waiting and
        // starts a sixth worker.
        if (w.queue.size() > 0 && w.t_nthreads < w.t_himark) {
            start_worker(w);
            logger::log(lAsync, logger::VERBOSE, "thread count raised to ", w.t_nthreads);
        }
    }
    if (!w.queue.push(job.get(), w.t_qlimit))
        throw QueueFull();
    // A worker may have run the job and the reactor deleted it by now; release() drops the pointer
    // without reading the job.
    job.release();
}

namespace async {

void schedule(boost::function<void()>&& t) {
    Async::schedule(new FunctionalAsync1(std::move(t)));
}

void schedule(boost::function<void()> const& task, boost::function<void()> const& callback) {
    Async::schedule(new FunctionalAsync2(task, callback));
}

void schedule(boost::function<void()> const& task, boost::function<void()> const& callback,
              boost::function<void(std::string const&)> const& errback) {
    Async::schedule(new FunctionalAsync3(task, callback, errback));
}

void configure(size_t max_queue_size, size_t max_threads) {
    auto& w = workers();
    // The defaults are also the floors: configure(100, 50) gives a queue of 256 and up to 50
    // threads. A lower thread limit stops no worker that already runs.
    w.t_qlimit = std::max<size_t>(256, max_queue_size);
    w.t_himark = std::max<size_t>(20, max_threads);
}

}  // namespace async

}  // namespace utility
