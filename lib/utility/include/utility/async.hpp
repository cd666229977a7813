// Blocking jobs run on worker threads, with their results handed back to the event loop.
#pragma once

#include "utility/list2.hpp"

#include <boost/function.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace utility {

// A blocking job: task() runs on a shared worker thread, then callback() (or errback()
// when the task threw) runs on the event-loop thread, where the job is destroyed.
class Async : public utils::Link2<Async> {
public:
    struct QueueFull : std::runtime_error {
        QueueFull() : std::runtime_error("asyncronous task queue is full") {}
    };

    Async();
    ~Async() override;

    virtual void task() = 0;
    // True runs the task once more instead of destroying the job.
    virtual bool callback_ex();
    virtual void callback();
    virtual void errback(std::string const& what);

    // Takes the job over and queues it; callable from any thread. Raises QueueFull
    // (the job is destroyed) when too many jobs wait.
    static void schedule(Async* pa);

    uint64_t id() const { return _logger_id; }

    std::optional<std::string> m_what;

private:
    uint64_t _logger_id;
};

namespace async {

void schedule(boost::function<void()>&& t);
void schedule(boost::function<void()> const& task, boost::function<void()> const& callback);
void schedule(boost::function<void()> const& task, boost::function<void()> const& callback,
              boost::function<void(std::string const&)> const& errback);
// Raises the queue limit (at least 256) and the most workers (at least 20).
void configure(size_t max_queue_size, size_t max_threads);

}  // namespace async

}  // namespace utility
