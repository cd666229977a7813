/*
 * Runs tasks on real thread pools and checks how many workers start, when a task is refused, what
 * is logged on failure and what destruction does to running and queued tasks. Tasks report back
 * through atomics captured by reference, and the test thread polls these with wait_for before it
 * checks anything. Worker counts are read from the captured log, so those tests lower the log
 * level first and set it to WARNING after the pool is gone.
 */
#include "utility/logger.hpp"
#include "utility/threadpool.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>

namespace {

using utility::ThreadPool;
using utility::test::LogCapture;
using utility::test::wait_for;
namespace lg = utility::logger;

std::string const full_text(std::string const& name) {
    return "threadpool:" + name + ":queue size exceeded";
}

// Schedules a task that must be refused with a std::runtime_error carrying the pool's name; an
// accepted task is recorded as a failure.
void expect_refused(ThreadPool& pool, std::string const& name) {
    try {
        pool.schedule([] {});
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), full_text(name));
    }
}

TEST(ThreadPool, HighWaterMarkLimitsRunningTasks) {
    // Declared outside the pool's block so that they outlive the workers, whose tasks hold
    // references to them.
    std::atomic<int> started{0};
    std::atomic<bool> open{false};
    {
        // Of the two thread numbers, 2 and 5, it is the second that caps running tasks; -1 leaves
        // the queue without a limit.
        ThreadPool pool("hwm", 2, 5, -1);
        for (int i = 0; i < 6; ++i)
            pool.schedule([&] {
                ++started;
                while (!open)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        ASSERT_TRUE(wait_for([&] { return started == 5; }));
        EXPECT_EQ(started, 5);  // every worker is busy: the sixth waits
        // The tasks sleep with std::this_thread, which is no interruption point for Boost, so they
        // end only once this flag is set. It has to be set before the pool is destroyed.
        open = true;
        ASSERT_TRUE(wait_for([&] { return started == 6; }));
    }
}

size_t created_lines(LogCapture& log, std::string const& pool) {
    std::regex const created("\\[INFO\\] thread:" + pool + "#[0-9a-f]+ thread created");
    // The iterators point into this string and into the regex, so both must be named objects that
    // live through the count.
    auto const text = log.text();
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), created), std::sregex_iterator()));
}

TEST(ThreadPool, ATaskThatFindsEveryWorkerBusyStartsOne) {
    LogCapture log;
    // The "thread created" lines have level INFO and are counted below, so the category must let
    // them through.
    lg::adjust_category("threadpool", lg::INFO);
    std::atomic<int> started{0};
    std::atomic<bool> open{false};
    {
        ThreadPool pool("eager", 10, 30, -1);
        for (int i = 0; i < 3; ++i)
            pool.schedule([&] {
                ++started;
                while (!open)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        ASSERT_TRUE(wait_for([&] { return started == 3; }));
        // Three blocked tasks give three workers, far below both 10 and 30: workers are started on
        // demand, not up front.
        EXPECT_EQ(created_lines(log, "eager"), 3u);
        open = true;
    }
    lg::adjust_category("threadpool", lg::WARNING);
}

// A source read again and again hands each read to the pool when the last has ended: the
// worker that read it takes the next, and the pool does not grow a worker a read.
TEST(ThreadPool, AnIdleWorkerTakesTheNextTask) {
    LogCapture log;
    lg::adjust_category("threadpool", lg::INFO);
    {
        ThreadPool pool("reused", 2, 5, -1);
        std::set<boost::thread::id> ran_on;
        for (int i = 0; i < 10; ++i) {
            std::atomic<bool> done{false};
            boost::thread::id on;
            pool.schedule([&] {
                // The id is stored before the atomic flag is set, so once the test thread sees the
                // flag it can read the id without a lock.
                on = boost::this_thread::get_id();
                done = true;
            });
            ASSERT_TRUE(wait_for([&] { return done.load(); }));
            ran_on.insert(on);
        }
        // A task that came while the worker was still finishing the one before started a
        // second at most: from then on one of the two is always waiting.
        EXPECT_LE(ran_on.size(), 2u);
        EXPECT_LE(created_lines(log, "reused"), 2u);
    }
    lg::adjust_category("threadpool", lg::WARNING);
}

TEST(ThreadPool, QueueLimits) {
    // A limit of 0 refuses even the first task, although up to five workers would be allowed.
    ThreadPool none("none", 1, 5, 0);
    expect_refused(none, "none");

    // With no workers allowed nothing leaves the queue, so two tasks fill it to its limit of 2 and
    // the third is refused.
    ThreadPool idle("idle", 1, 0, 2);
    idle.schedule([] {});
    idle.schedule([] {});
    expect_refused(idle, "idle");

    ThreadPool unbounded("unbounded", 1, 0, -1);
    for (int i = 0; i < 10000; ++i)
        unbounded.schedule([] {});
}

TEST(ThreadPool, FailingTaskIsLoggedAndTheNextStillRuns) {
    LogCapture log;
    std::atomic<bool> next{false};
    // A single worker takes the tasks in order, so when the last one has run, the three failures
    // before it have already been logged.
    ThreadPool pool("errors", 1, 1, -1);
    pool.schedule([] { throw std::runtime_error("disk"); });
    pool.schedule([] { throw 7; });
    // A default-constructed task holds no function, and calling it throws Boost's own exception,
    // whose text is expected in the log.
    pool.schedule(ThreadPool::task_type());
    pool.schedule([&] { next = true; });
    ASSERT_TRUE(wait_for([&] { return next.load(); }));
    auto text = log.text();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[threadpool\] \[ERROR\] thread:errors#[0-9a-f]+ disk\n)")))
        << text;
    EXPECT_NE(text.find("thread:errors#"), std::string::npos);
    EXPECT_NE(text.find(" !@#$%\n"), std::string::npos);
    EXPECT_NE(text.find(" call to empty boost::function\n"), std::string::npos);
}

TEST(ThreadPool, DestructionInterruptsWorkersAndDropsQueuedTasks) {
    std::atomic<bool> waiting{false}, interrupted{false};
    // The queued task captures a copy of this pointer, so the use count tells whether the task
    // still exists: 2 while it is queued, 1 once the pool has destroyed it without running it.
    auto token = std::make_shared<int>(0);
    bool queued_ran = false;
    {
        ThreadPool pool("stop", 1, 1, -1);
        pool.schedule([&] {
            waiting = true;
            try {
                // Boost's sleep is an interruption point, so the hour is cut short when the pool
                // is destroyed. The exception is thrown on after it is noted, so that the worker
                // sees it as well.
                boost::this_thread::sleep(boost::posix_time::hours(1));
            } catch (boost::thread_interrupted const&) {
                interrupted = true;
                throw;
            }
        });
        pool.schedule([&, token] { queued_ran = true; });
        ASSERT_TRUE(wait_for([&] { return waiting.load(); }));
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(token.use_count(), 1);
}

// Here the workers have nothing left to do when the pool goes; if they were not woken, the test
// would hang instead of failing a check.
TEST(ThreadPool, IdlePoolIsDestroyedPromptly) {
    std::atomic<int> done{0};
    {
        ThreadPool pool("idle", 2, 4, -1);
        for (int i = 0; i < 4; ++i)
            pool.schedule([&] { ++done; });
        ASSERT_TRUE(wait_for([&] { return done == 4; }));
    }
    EXPECT_EQ(done, 4);
}

}  // namespace
