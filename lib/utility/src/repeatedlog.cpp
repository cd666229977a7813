// RepeatedLog: reports an event that may recur thousands of times a second in at most one line a second, with a count.
#include "utility/repeatedlog.hpp"

#include <limits>
#include <mutex>
#include <vector>

namespace utility::logger {

struct RepeatedLog::Counter {
    Counter(category const& c, int l) : cat(c), level(l) {}

    // Logs the latest text with the number of events since the previous line, if any.
    void report(std::lock_guard<std::mutex> const&, int64_t now) {
        if (count == 0)
            return;
        if (count == 1)
            log(cat, level, latest);
        else
            log(cat, level, latest, " (", count, " times in the last second)");
        count = 0;
        quiet_until = now + period_ms;
    }

    category const& cat;
    int const level;
    std::mutex mx;
    std::string latest;
    int64_t count = 0;
    // now_msec() before which a new event is only counted.
    int64_t quiet_until = std::numeric_limits<int64_t>::min();
    bool timer_armed = false;
};

struct RepeatedLog::Registry {
    // Taken before a counter's own mutex.
    std::mutex mx;
    std::vector<std::weak_ptr<Counter>> counters;
};

RepeatedLog::Registry& RepeatedLog::registry() {
    static Registry r;
    return r;
}

RepeatedLog::RepeatedLog(category const& c, int level)
    : _category(c), _level(level), _counter(std::make_shared<Counter>(c, level)) {
    auto& r = registry();
    std::lock_guard lock(r.mx);
    std::erase_if(r.counters, [](auto const& w) { return w.expired(); });
    r.counters.push_back(_counter);
}

void RepeatedLog::report_all() {
    auto& r = registry();
    std::lock_guard lock(r.mx);
    for (auto const& weak : r.counters)
        if (auto counter = weak.lock()) {
            std::lock_guard counted(counter->mx);
            counter->report(counted, now_msec());
        }
}

RepeatedLog::~RepeatedLog() {
    _timer.cancel();
    std::lock_guard lock(_counter->mx);
    _counter->report(lock, now_msec());
}

void RepeatedLog::note_text(std::string text) {
    auto& c = *_counter;
    std::lock_guard lock(c.mx);
    c.latest = std::move(text);
    ++c.count;
    int64_t const now = now_msec();
    if (c.timer_armed)
        return;
    if (now >= c.quiet_until) {
        c.report(lock, now);
        return;
    }
    c.timer_armed = true;
    std::weak_ptr<Counter> weak = _counter;
    _timer.reset(
        [weak] {
            if (auto counter = weak.lock()) {
                std::lock_guard lock(counter->mx);
                counter->timer_armed = false;
                counter->report(lock, now_msec());
            }
        },
        static_cast<int>(c.quiet_until - now));
}

}  // namespace utility::logger
