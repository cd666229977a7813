// The main reactor, an epoll loop, and its table of pending timers.
#pragma once

#include "utility/protocol.hpp"
#include "utility/reactor.hpp"

#include <sys/epoll.h>

#include <deque>
#include <mutex>
#include <queue>
#include <vector>

namespace utility {

// Pending timers, earliest due time on top; cancelled ones are dropped when they
// reach the top.
class TimerTable {
public:
    using entry = boost::shared_ptr<TimerInfo>;

    entry const& front() const { return _heap.top(); }
    void pop_front() { _heap.pop(); }
    void push(entry t) { _heap.push(std::move(t)); }
    bool empty() const { return _heap.empty(); }
    size_t size() const { return _heap.size(); }

private:
    struct later {
        bool operator()(entry const& a, entry const& b) const { return a->m_wakeup > b->m_wakeup; }
    };
    std::priority_queue<entry, std::vector<entry>, later> _heap;
};

// The main reactor: an epoll loop over the attached handlers, the timers and the
// queued tasks. Everything but schedule() and wakeup_from_thread() runs on its thread.
class ReactorEpoll : public Reactor {
public:
    ReactorEpoll();
    ~ReactorEpoll() override;

    // Creates the wake-up eventfd and attaches its reader; needs the reactor published.
    void install_eventfd();

    void attach(PProtocol const& p, bool r, bool w) override;
    void detach(PProtocol const& p) override;
    void enable_r(PProtocol const& p) override;
    void disable_r(PProtocol const& p) override;
    void enable_w(PProtocol const& p) override;
    void disable_w(PProtocol const& p) override;
    boost::shared_ptr<TimerInfo> set_timer(task_type&& task, int ms) override;
    void cancel_timer(boost::weak_ptr<TimerInfo> t) override;
    void schedule(task_type&& task) override;
    void wakeup() override {}
    size_t wait() override;
    void wind_down() override;

    void push_timer_to_queue(boost::shared_ptr<TimerInfo> t);
    void wakeup_from_thread();

private:
    int& mask_of(PProtocol const& p);
    void change_mask(PProtocol const& p, int mask);
    int check_timers(int64_t now);
    void dispatch(int n);
    void check_scheduled_tasks();
    bool has_scheduled_tasks();

    std::vector<PProtocol> sptrs;
    std::vector<int> poll_flags;
    std::vector<epoll_event> events;
    TimerTable timers;
    int total_fds = 0;
    std::deque<task_type> scheduled_tasks;
    std::mutex _scheduled_tasks_mx;  // guards scheduled_tasks only
    int _epollfd = -1;
    int _eventfd = -1;
    std::vector<boost::weak_ptr<Protocol>> _hold;
};

// Reads the wake-up eventfd; one readable event however many wake-ups came.
class EventProtocol : public Protocol {
public:
    void on_read() override;
};

}  // namespace utility
