// Tells once at WARNING when a live source has delivered nothing for some seconds, and when it delivers again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/weak_ptr.hpp>

#include "utility/logger.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Tells once, at WARNING, when a live source that has delivered has then delivered nothing
// for silence_ms, and, when it delivers again, after how long: a source that goes off the
// air (a programme taken off its transport stream, a sender that stops) is said, not left
// to empty playlists. A reader that blocks on its source cannot look itself, so the event
// loop looks once a second.
class SilenceWatch {
public:
    static constexpr int silence_ms = 10000;
    static constexpr int look_ms = 1000;
    using Clock = std::chrono::steady_clock;

    explicit SilenceWatch(utility::logger::category const& log) : _log(log) {}

    // Looks from now on, while owner lives, until stop; the source counts as having just
    // delivered. who names it in the lines ("in: udp://127.0.0.1:5000"). Only the event
    // loop arms the timer again, and the owner, held for the look, cannot go meanwhile.
    template <class Owner>
    void start(boost::weak_ptr<Owner> const& owner, std::string who) {
        _who = std::move(who);
        delivered();
        _tick = [this, owner] {
            if (auto o = owner.lock(); o && !_stopped) {
                look();
                arm();
            }
        };
        arm();
    }
    void stop() { _stopped = true; }

    // The source delivered (on the reader's thread).
    void delivered(Clock::time_point now = Clock::now());
    // On the event loop: the source has been silent for silence_ms now.
    void look(Clock::time_point now = Clock::now());

private:
    void arm();

    utility::logger::category const& _log;
    std::string _who;
    // Nanoseconds of Clock: the last delivery, and when the silence said began (0: none).
    std::atomic<int64_t> _last{0};
    std::atomic<int64_t> _silent_since{0};
    std::atomic<bool> _stopped{false};
    std::function<void()> _tick;
    utility::TimerGuard _timer;
};

}  // namespace zq::korvalis::tessaline
