// The reactor that other threads use to hand their operations to the loop thread.
#pragma once

#include "reactorepoll.hpp"

namespace utility {

// The reactor of every thread but the loop's: each operation becomes a task queued on
// the main reactor, which then runs it on its own thread.
class ProxyReactor : public Reactor {
public:
    explicit ProxyReactor(ReactorEpoll* main) : _main(main) {}

    void attach(PProtocol const& p, bool r, bool w) override;
    void detach(PProtocol const& p) override;
    void enable_r(PProtocol const& p) override;
    void disable_r(PProtocol const& p) override;
    void enable_w(PProtocol const& p) override;
    void disable_w(PProtocol const& p) override;
    boost::shared_ptr<TimerInfo> set_timer(task_type&& task, int ms) override;
    void cancel_timer(boost::weak_ptr<TimerInfo> t) override;
    void schedule(task_type&& task) override;
    void wakeup() override;
    size_t wait() override { return 0; }
    void stop() override;
    void wind_down() override;

private:
    void forward(task_type&& task);

    ReactorEpoll* _main;
};

}  // namespace utility
