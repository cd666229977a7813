/*
 * Checks background jobs: a task runs on a worker thread, then its callback or errback runs on the
 * loop thread. The tests run on that loop thread themselves, scheduling jobs and spinning until a
 * callback has left its mark, so plain variables do for what callbacks write. Locals captured by
 * reference must outlive the job, which is why each test waits for it to finish. The pool's limits
 * are tried in a separate process that reports through its exit code.
 */
#include "utility/async.hpp"
#include "utility/reactor.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace utility;
using utility::test::LogCapture;
using utility::test::spin_until;

using AsyncJobs = utility::test::OnTheLoop;

// Each thread of the process is one entry in this directory; "." and ".." add 0.
int thread_count() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// A gate that tasks wait at until the test opens it.
struct Gate {
    // The flag is checked under the lock, so a task that arrives after the release passes at once
    // and a spurious wake-up goes back to waiting.
    void wait() {
        std::unique_lock lock(mx);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mx);
            open = true;
        }
        cv.notify_all();
    }
    std::mutex mx;
    std::condition_variable cv;
    bool open = false;
};

TEST_F(AsyncJobs, CallbackRunsOnTheLoopThreadAfterTheTask) {
    auto loop = std::this_thread::get_id();
    // The task's id is written on a worker but read only after done is set, which happens in the
    // callback, after the task.
    std::thread::id task_thread, callback_thread;
    bool done = false;
    async::schedule([&] { task_thread = std::this_thread::get_id(); },
                    [&] {
                        callback_thread = std::this_thread::get_id();
                        done = true;
                    });
    ASSERT_TRUE(spin_until([&] { return done; }));
    EXPECT_NE(task_thread, loop);
    EXPECT_EQ(callback_thread, loop);
}

// Something thrown that is no std::exception is reported with a fixed text. An empty function is
// accepted by schedule and fails only when it is called.
TEST_F(AsyncJobs, FailuresReachTheErrbackOnTheLoopThread) {
    struct Case {
        boost::function<void()> task;
        std::string what;
    } cases[] = {
        {[] { throw std::runtime_error("x"); }, "x"},
        {[] { throw 1; }, "!@#$!@#$"},
        {boost::function<void()>(), "call to empty boost::function"},
    };
    auto loop = std::this_thread::get_id();
    for (auto const& c : cases) {
        std::string got;
        bool on_loop = false, called_back = false;
        async::schedule(
            c.task, [&] { called_back = true; },
            [&](std::string const& what) {
                got = what;
                on_loop = std::this_thread::get_id() == loop;
            });
        // A non-empty text is the sign that the errback ran, so every expected text must be
        // non-empty.
        ASSERT_TRUE(spin_until([&] { return !got.empty(); }));
        EXPECT_EQ(got, c.what);
        EXPECT_TRUE(on_loop);
        EXPECT_FALSE(called_back);
    }
}

TEST_F(AsyncJobs, DefaultErrbackAndThrowingCallbacksAreLogged) {
    LogCapture log;
    bool ran = false;
    async::schedule([] { throw std::runtime_error("disk gone"); });
    async::schedule([] {},
                    [&] {
                        ran = true;
                        throw std::runtime_error("callback broke");
                    });
    ASSERT_TRUE(spin_until([&] { return log.contains("disk gone") && log.contains("callback broke"); }));
    auto text = log.text();
    // The \1 requires the same id in both places; the number itself may be any.
    EXPECT_TRUE(
        std::regex_search(text, std::regex(R"(\[async\] \[ERROR\] async_id=(\d+) async_id=\1 unhandled=disk gone)")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[async\] \[ERROR\] async_id=\d+  what=callback broke)")))
        << text;
    EXPECT_TRUE(ran);
}

// Runs its task again while callback_ex asks for it.
struct Repeating : Async {
    Repeating(std::atomic<int>& runs, bool& destroyed) : _runs(runs), _destroyed(destroyed) {}
    ~Repeating() override { _destroyed = true; }
    void task() override { ++_runs; }
    // After runs 1 and 2 the answer is true and the task is queued again; after run 3 it is false
    // and the job is destroyed.
    bool callback_ex() override { return _runs < 3; }
    std::atomic<int>& _runs;
    bool& _destroyed;
};

TEST_F(AsyncJobs, JobWhoseCallbackAsksAgainRunsAgain) {
    std::atomic<int> runs{0};
    bool destroyed = false;
    // The test never deletes the job: schedule takes it over, and the destructor's flag shows that
    // it was freed.
    Async::schedule(new Repeating(runs, destroyed));
    ASSERT_TRUE(spin_until([&] { return destroyed; }));
    EXPECT_EQ(runs, 3);
}

// In a fresh process: the first schedule starts exactly 5 workers; the pool grows by
// one per schedule that finds a backlog, up to 20, and refuses jobs once 256 wait.
[[noreturn]] void fill_the_queue() {
    // Called before the count, so that any thread it may start is part of "before" and is not
    // taken for a worker.
    reactor::get();
    int before = thread_count();
    Gate gate;
    std::atomic<int> entered{0};
    auto blocker = [&] {
        ++entered;
        gate.wait();
    };
    async::schedule(blocker);
    // Each check leaves with its own exit code, 2 to 5, which tells the steps apart from outside.
    if (thread_count() != before + 5)
        std::_Exit(2);
    // A schedule adds a worker only if it finds a backlog, so the number of calls needed varies;
    // 1000 is just a bound.
    for (int i = 0; i < 1000 && thread_count() < before + 20; ++i)
        async::schedule(blocker);
    for (int i = 0; i < 20; ++i)  // enough jobs to hold every worker
        async::schedule(blocker);
    // Every worker holds a job now, so nothing takes jobs off the queue any more.
    if (!utility::test::wait_for([&] { return entered == 20; }) || thread_count() != before + 20)
        std::_Exit(3);
    int accepted = 0;
    try {
        for (; accepted < 1000; ++accepted)
            async::schedule(blocker);
    } catch (Async::QueueFull const& e) {
        if (std::string(e.what()) != "asyncronous task queue is full")
            std::_Exit(4);
    }
    async::configure(10, 5);  // lower than the defaults: no change
    bool still_full = false;
    try {
        async::schedule([] {});
    } catch (Async::QueueFull const&) {
        still_full = true;
    }
    // With more room and a higher worker limit, the next schedule finds the old backlog and adds
    // one worker, the 21st in the final count.
    async::configure(1000, 50);
    async::schedule([] {});  // room again
    gate.release();
    // _Exit ends the process at once, without destructors and without waiting for the workers.
    std::_Exit(still_full && thread_count() == before + 20 + 1 ? 0 : 5);
}

TEST_F(AsyncJobs, WorkersAndQueueLimits) {
    EXPECT_EXIT(fill_the_queue(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
