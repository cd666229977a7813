#include "utility/logger.hpp"
#include "utility/threadpool.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>

namespace {

using utility::ThreadPool;
using utility::test::LogCapture;
using utility::test::wait_for;
namespace lg = utility::logger;

std::string const full_text(std::string const& name) {
    return "threadpool:" + name + ":queue size exceeded";
}

void expect_refused(ThreadPool& pool, std::string const& name) {
    try {
        pool.schedule([] {});
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), full_text(name));
    }
}

TEST(ThreadPool, HighWaterMarkLimitsRunningTasks) {
    std::atomic<int> started{0};
    std::atomic<bool> open{false};
    {
        ThreadPool pool("hwm", 2, 5, -1);
        for (int i = 0; i < 6; ++i)
            pool.schedule([&] {
                ++started;
                while (!open)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        ASSERT_TRUE(wait_for([&] { return started == 5; }));
        EXPECT_EQ(started, 5);  // every worker is busy: the sixth waits
        open = true;
        ASSERT_TRUE(wait_for([&] { return started == 6; }));
    }
}

TEST(ThreadPool, EachOfTheFirstSchedulesStartsAWorker) {
    LogCapture log;
    lg::adjust_category("threadpool", lg::INFO);
    std::atomic<int> done{0};
    {
        ThreadPool pool("eager", 10, 30, -1);
        for (int i = 0; i < 3; ++i)
            pool.schedule([&] { ++done; });
        ASSERT_TRUE(wait_for([&] { return done == 3; }));
        std::regex const created(R"(\[INFO\] thread:eager#[0-9a-f]+ thread created)");
        ASSERT_TRUE(wait_for([&] {
            auto text = log.text();
            return std::distance(std::sregex_iterator(text.begin(), text.end(), created), std::sregex_iterator()) == 3;
        }));
    }
    lg::adjust_category("threadpool", lg::WARNING);
}

TEST(ThreadPool, QueueLimits) {
    ThreadPool none("none", 1, 5, 0);
    expect_refused(none, "none");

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
    ThreadPool pool("errors", 1, 1, -1);
    pool.schedule([] { throw std::runtime_error("disk"); });
    pool.schedule([] { throw 7; });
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
    auto token = std::make_shared<int>(0);
    bool queued_ran = false;
    {
        ThreadPool pool("stop", 1, 1, -1);
        pool.schedule([&] {
            waiting = true;
            try {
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
