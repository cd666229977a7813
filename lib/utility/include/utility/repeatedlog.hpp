// RepeatedLog: reports an event that may recur thousands of times a second in at most one line a second, with a count.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "utility/logger.hpp"
#include "utility/timerguard.hpp"

namespace utility::logger {

// The first event after a quiet second is logged at once; those that follow within the
// second are counted and logged together when it is over, with the text of the latest
// and " (N times in the last second)". What is still counted when the object goes is
// logged then. Events may be noted from one thread while the event loop logs the count.
class RepeatedLog {
public:
    static constexpr int64_t period_ms = 1000;

    // Logs what every live object still counts: a program calls it before it ends, as its
    // objects may outlive the last turn of the event loop.
    static void report_all();

    RepeatedLog(category const& c, int level);
    RepeatedLog(RepeatedLog const&) = delete;
    RepeatedLog& operator=(RepeatedLog const&) = delete;
    ~RepeatedLog();

    // One more event, described by the items of its line; nothing at all when the
    // category does not admit the level.
    template <class... Args>
    void note(Args const&... args) {
        if (getlevel(_category) < _level)
            return;
        std::ostringstream text;
        (text << ... << args);
        note_text(text.str());
    }

private:
    struct Counter;
    struct Registry;

    // Every live counter, for report_all.
    static Registry& registry();
    void note_text(std::string text);

    category const& _category;
    int const _level;
    // Shared with the pending timer, which may run after this object is gone.
    std::shared_ptr<Counter> _counter;
    TimerGuard _timer;
};

}  // namespace utility::logger
