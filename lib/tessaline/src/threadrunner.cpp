// ThreadRunner: a pass-through with a second queue and thread, so downstream calls run off the input's thread.
#include "tessaline/threadrunner.hpp"

#include <chrono>
#include <iostream>
#include <optional>

#include "tessaline/fatal.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_tlthread("tlthread");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::VERBOSE;

constexpr auto wait_step = std::chrono::milliseconds(100);

// What a queued entry counts against the byte budget: control messages and the stop mark
// count nothing.
size_t weight_of(const MessageBase* msg) {
    return msg && !msg->is_control() ? msg->queue_bytes() : 0;
}

class RunnerScope : public utility::logger::Scope {
public:
    explicit RunnerScope(FilterBase const* f) : _f(f) {}
    void print(std::ostream& os) const override { os << "thread[" << _f->name() << ']'; }

private:
    FilterBase const* _f;
};

}  // namespace

// A limit of 0 would make a waiting producer wait for ever.
ThreadRunner::ThreadRunner(unsigned int qsize)
    : _max_queue_size(qsize == 0 ? 1 : qsize), _thread(boost::make_shared<boost::thread>(&ThreadRunner::run, this)) {}

ThreadRunner::~ThreadRunner() {
    if (!_thread)
        return;
    {
        std::lock_guard lock(_m);
        _queue.push_back(nullptr);
        _empty.notify_one();
    }
    if (boost::this_thread::get_id() == _thread->get_id())
        _thread->detach();
    else
        _thread->join();
}

void ThreadRunner::default_handler(const MessageBase* msg) {
    push(msg);
}

void ThreadRunner::handler(const command::StopAll* msg) {
    push(msg);
    push(nullptr);
}

void ThreadRunner::push(const MessageBase* msg) {
    if (_stopped)
        return;
    if (msg && utility::logger::getlevel(log_tlthread) >= DEBUG) {
        size_t size;
        {
            std::lock_guard lock(_m);
            size = _queue.size();
        }
        utility::logger::log(log_tlthread, DEBUG, name(), ": pushing message: ", *msg, " rc=", msg->refcount(),
                             " qsize=", size);
    }
    size_t const weight = weight_of(msg);
    size_t length;
    {
        std::unique_lock lock(_m);
        // The batch the worker still sends counts: it is held as much as the queue is.
        // The stop mark never waits, and a message bigger than the budget gets in alone.
        auto const full = [&] {
            size_t const held = _queue.size() + _held;
            return held >= _max_queue_size || (weight > 0 && held > 0 && _queue_weight + _held_weight >= queue_bytes());
        };
        while (msg && full() && !_stopped)
            _full.wait_for(lock, wait_step);
        length = _queue.size();
        _queue.emplace_back(msg);
        _queue_weight += weight;
        _empty.notify_one();
    }
    if (length % 100 == 0)
        utility::logger::log(log_tlthread, DEBUG, name(), ": queue size ", length);
}

void ThreadRunner::run() {
    std::optional<RunnerScope> scope;
    try {
        scope.emplace(this);
        utility::logger::log(log_tlthread, VERBOSE, "created");
    } catch (std::exception const& e) {
        utility::logger::log(log_tlthread, ERROR, "Exception: ", e.what());
        exit_after_pause(1);
    } catch (...) {
        utility::logger::log(log_tlthread, ERROR, "!@#$");
        std::cerr << "!@#$" << std::endl;
        exit_after_pause(1);
    }
    try {
        while (send_batch()) {
        }
        _qback.clear();
        _stopped = true;
        utility::logger::log(log_tlthread, INFO, name(), ": exited");
        return;
    } catch (std::exception const& e) {
        utility::logger::log(log_tlthread, ERROR, "Exception: ", e.what());
    } catch (...) {
        utility::logger::log(log_tlthread, ERROR, "unknown exception");
    }
    exit_after_pause(1);
}

// Takes the whole queue and sends it on; false once the stop mark is reached.
bool ThreadRunner::send_batch() {
    {
        std::unique_lock lock(_m);
        while (_queue.empty())
            _empty.wait_for(lock, wait_step);
        _queue.swap(_qback);
        _held = _qback.size();
        _held_weight = _queue_weight;
        _queue_weight = 0;
    }
    for (auto& m : _qback) {
        if (!m) {
            let_go(_qback.size() - (&m - _qback.data()), _held_weight);
            utility::logger::log(log_tlthread, VERBOSE, "break loop");
            return false;
        }
        pass_command(m);
        size_t const weight = weight_of(m.get());
        // Let go at once: a message sent on is held by the queues after this one.
        m.reset();
        let_go(1, weight);
    }
    size_t n = _qback.size();
    _qback.clear();
    utility::logger::log(log_tlthread, DEBUG, "running, ", n);
    return true;
}

// Entries of the batch sent on (or the rest of it, dropped at the stop mark): their room is
// the producer's again.
void ThreadRunner::let_go(size_t count, size_t weight) {
    std::lock_guard lock(_m);
    _held -= count;
    _held_weight -= weight;
    _full.notify_one();
}

}  // namespace zq::korvalis::tessaline
