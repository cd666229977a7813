// Posts requests to a schedule server from a thread of its own, bounded in time and retried.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

typedef void CURL;

namespace zq::korvalis::tessaline {

// Posts requests to a schedule server from a thread of its own, one at a time in the
// order given, so that a slow or absent server never holds up a filter. Each try is
// bounded in time, a failed one is tried again a few times, redirections stay on http
// and https, and an answer longer than max_answer bytes counts as none.
class ScheduleExchange {
public:
    // The answer's body; none when the server gave no usable answer.
    using Done = std::function<void(std::optional<std::string> body)>;

    static constexpr size_t queue_limit = 8;
    static constexpr size_t max_answer = 64 * 1024;
    static constexpr int tries = 5;
    static constexpr long max_redirects = 5;
    static constexpr std::chrono::milliseconds connect_limit{3000};
    static constexpr std::chrono::milliseconds total_limit{5000};

    explicit ScheduleExchange(std::string url);
    ScheduleExchange(ScheduleExchange const&) = delete;
    ScheduleExchange& operator=(ScheduleExchange const&) = delete;
    // Ends a transfer under way at once; requests still waiting are dropped.
    ~ScheduleExchange();

    // Queues a request whose done runs on the exchange's thread; false when queue_limit
    // requests already wait.
    bool submit(std::string request, Done done);

private:
    struct CurlCleanup {
        void operator()(CURL* c) const;
    };

    void run();
    std::optional<std::string> post(std::string const& request);
    // Sleeps unless the exchange is being stopped; false when it is.
    bool pause(std::chrono::milliseconds how_long);

    std::string _url;
    std::unique_ptr<CURL, CurlCleanup> _curl;  // used by the exchange's thread only
    std::mutex _mx;                            // guards _queue and _stopping
    std::condition_variable _wake;
    std::deque<std::pair<std::string, Done>> _queue;
    bool _stopping = false;
    std::atomic<bool> _abort{false};  // read by the transfer's progress callback
    std::thread _thread;
};

}  // namespace zq::korvalis::tessaline
