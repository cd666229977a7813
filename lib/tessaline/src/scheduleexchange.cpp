// Posts requests to a schedule server from a thread of its own, bounded in time and retried.
#include "tessaline/scheduleexchange.hpp"

#include <curl/curl.h>

#include <stdexcept>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Callers queue a request with a callback; one worker thread takes the requests in order, posts
// them over a single curl handle and hands the answer, or nothing, to the callback. The mutex
// guards the queue and the stop flag, while the atomic abort flag is read without it from inside a
// running transfer. Callbacks run on the worker thread with the mutex released, so they may submit
// again. Destruction drops what is still queued, cuts a running transfer short and waits for the
// thread.
utility::logger::category log_scheduleexchange("scte_scheduled");
using namespace utility::logger;

struct Body {
    std::string text;
    bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t const n = size * count;
    if (body->text.size() + n > ScheduleExchange::max_answer) {
        // Returning less than n makes curl end the transfer with a write error; the flag lets
        // post() tell this from a network failure, which it would retry.
        body->too_long = true;
        return 0;
    }
    body->text.append(data, n);
    return n;
}

int on_progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

CURL* new_handle() {
    // The static runs curl's global setup once, at the first handle; a failure stays in init, so
    // later calls throw as well.
    static CURLcode const init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(init));
    CURL* c = curl_easy_init();
    if (!c)
        throw std::runtime_error("cannot make a curl handle");
    return c;
}

}  // namespace

void ScheduleExchange::CurlCleanup::operator()(CURL* c) const {
    curl_easy_cleanup(c);
}

ScheduleExchange::ScheduleExchange(std::string url) : _url(std::move(url)), _curl(new_handle()) {
    CURL* c = _curl.get();
    curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "flowassembler");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    // curl calls the progress function only while NOPROGRESS is 0, and without those calls _abort
    // could not stop a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &_abort);
    // Started last, because run() may use the handle and its options at once.
    _thread = std::thread([this] { run(); });
}

ScheduleExchange::~ScheduleExchange() {
    {
        std::lock_guard lock(_mx);
        // Set under the lock, so the worker cannot miss it between testing its condition and
        // falling asleep.
        _stopping = true;
        _queue.clear();
    }
    _abort = true;
    _wake.notify_all();
    _thread.join();
}

// False means the queue is full and done will not be called. The request the worker has already
// taken does not count towards the limit.
bool ScheduleExchange::submit(std::string request, Done done) {
    {
        std::lock_guard lock(_mx);
        if (_queue.size() >= queue_limit)
            return false;
        _queue.emplace_back(std::move(request), std::move(done));
    }
    _wake.notify_all();
    return true;
}

void ScheduleExchange::run() {
    for (;;) {
        std::pair<std::string, Done> next;
        {
            std::unique_lock lock(_mx);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_stopping)
                return;
            next = std::move(_queue.front());
            _queue.pop_front();
        }
        auto answer = post(next.first);
        if (!_abort)
            next.second(std::move(answer));
    }
}

std::optional<std::string> ScheduleExchange::post(std::string const& request) {
    CURL* c = _curl.get();
    // The size must be set first: COPYPOSTFIELDS copies that many bytes, so a request holding a
    // zero byte is still sent whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.c_str());
    CURLcode rc = CURLE_OK;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0 && !pause(std::chrono::milliseconds(100 * (attempt - 1))))
            return std::nullopt;
        // A fresh body for each attempt keeps the partial text of a failed transfer out of the
        // next one. The handle holds its address, so WRITEDATA must be set again before each
        // transfer.
        Body body;
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        rc = curl_easy_perform(c);
        if (_abort)
            return std::nullopt;
        if (body.too_long) {
            log(log_scheduleexchange, WARNING, "Schedule server answer longer than ", max_answer, " bytes ignored");
            return std::nullopt;
        }
        if (rc != CURLE_OK)
            continue;
        char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        log(log_scheduleexchange, NOTICE, "Got response from ", effective ? effective : _url.c_str());
        if (body.text.empty())
            return std::nullopt;
        log(log_scheduleexchange, NOTICE, "Response: ", body.text);
        return std::move(body.text);
    }
    log(log_scheduleexchange, WARNING, "CURL can't perform request: ", curl_easy_strerror(rc));
    return std::nullopt;
}

// Returns false when the exchange is stopping. submit() notifies the same condition, but the
// predicate looks at _stopping alone, so a new request does not shorten the wait.
bool ScheduleExchange::pause(std::chrono::milliseconds how_long) {
    std::unique_lock lock(_mx);
    return !_wake.wait_for(lock, how_long, [this] { return _stopping; });
}

}  // namespace zq::korvalis::tessaline
