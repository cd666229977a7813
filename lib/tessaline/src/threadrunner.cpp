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
    bool const media = msg && !msg->is_control();
    size_t length;
    {
        std::unique_lock lock(_m);
        length = _queue.size();
        if (length > _prev_queue_size) {
            _prev_queue_size = static_cast<uint32_t>(length);
            while (_queue.size() >= _max_queue_size && !_stopped)
                _full.wait_for(lock, wait_step);
        }
        // The byte budget holds whatever the high-water mark says: a queue of big
        // pictures that keeps its length would otherwise never hold its producer back.
        while (media && !_queue.empty() && _queue_weight >= queue_bytes() && !_stopped)
            _full.wait_for(lock, wait_step);
        _queue.emplace_back(msg);
        _queue_weight += media ? msg->queue_bytes() : 0;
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
        _queue_weight = 0;
        _full.notify_one();
    }
    for (auto const& m : _qback) {
        if (!m) {
            utility::logger::log(log_tlthread, VERBOSE, "break loop");
            return false;
        }
        pass_command(m);
    }
    size_t n = _qback.size();
    _qback.clear();
    utility::logger::log(log_tlthread, DEBUG, "running, ", n);
    return true;
}

}  // namespace zq::korvalis::tessaline
