// ThreadRunner: a pass-through with a second queue and thread, so downstream calls run off the input's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// A pass-through filter with a second queue and worker thread between its input and its
// output: downstream process calls (which may block on full queues) run on the extra
// thread. A producer waits while the queue, with the batch the worker still sends, holds
// the limit's count of entries or, for media, the filter's byte budget.
class ThreadRunner : public Filter {
public:
    explicit ThreadRunner(unsigned int qsize = 64);
    ~ThreadRunner() override;

    void handler(const command::StopAll* msg) override;
    void default_handler(const MessageBase* msg) override;

private:
    void push(const MessageBase* msg);
    void run();
    bool send_batch();
    void let_go(size_t count, size_t weight);

    // _queue, its weight and the count and weight of the entries of _qback not yet sent
    // are guarded by _m; _qback itself is the worker's alone.
    std::vector<boost::intrusive_ptr<const MessageBase>> _queue;
    size_t _queue_weight = 0;
    std::vector<boost::intrusive_ptr<const MessageBase>> _qback;
    size_t _held = 0;
    size_t _held_weight = 0;
    uint32_t _max_queue_size;
    std::mutex _m;
    std::condition_variable _empty;
    std::condition_variable _full;
    // Written by the worker when it ends; read by the input thread.
    std::atomic<bool> _stopped{false};
    boost::shared_ptr<boost::thread> _thread;
};

}  // namespace zq::korvalis::tessaline
