#include "tessaline/threadturns.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "starved_thread.hpp"

using namespace tessaline_test;
using namespace std::chrono_literals;

namespace {

using Look = tl::ThreadTurns::Look;

TEST(ThreadTurns, ARunnableThreadWithTooFewTurnsIsStarved) {
    auto const t0 = tl::ThreadTurns::Clock::now();
    struct Case {
        char const* what;
        Look from;
        Look to;
        bool starved;
    } const cases[] = {
        {"ran a tenth", {t0, 0ms, 0ms, true}, {t0 + 100ms, 10ms, 0ms, true}, true},
        {"waited more than half for a CPU", {t0, 0ms, 0ms, true}, {t0 + 100ms, 60ms, 51ms, true}, true},
        {"ran half, waited a little", {t0, 5ms, 5ms, true}, {t0 + 100ms, 55ms, 10ms, true}, false},
        {"asleep at the start", {t0, 0ms, 0ms, false}, {t0 + 100ms, 0ms, 0ms, true}, false},
        {"asleep at the end", {t0, 0ms, 0ms, true}, {t0 + 100ms, 0ms, 0ms, false}, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::ThreadTurns::starved(c.from, c.to), c.starved) << c.what;
}

// Beside a busy thread on its CPU, a thread at the lowest priority that has work is
// runnable and gets next to no turn; one asleep in a read is not runnable, whatever its
// turns. Let run, the one that works has its turns and is done.
TEST(ThreadTurns, TellsAThreadStarvedOfCpuFromOneAsleep) {
    struct Case {
        char const* what;
        StarvedThread::Does does;
        bool starved;
    } const cases[] = {{"works", StarvedThread::Does::works, true},
                       {"asleep in a read", StarvedThread::Does::sleeps_in_a_read, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        StarvedThread thread(c.does);
        tl::ThreadTurns const turns(thread.tid());
        auto const from = turns.look();
        ASSERT_TRUE(from);
        ASSERT_TRUE(eventually([&] { return tl::ThreadTurns::Clock::now() >= from->at + 200ms; }));
        auto const to = turns.look();
        ASSERT_TRUE(to);
        EXPECT_EQ(to->runnable, c.starved);
        EXPECT_EQ(tl::ThreadTurns::starved(*from, *to), c.starved)
            << "ran " << (to->ran - from->ran).count() << " ns, waited " << (to->waited - from->waited).count()
            << " ns of " << (to->at - from->at).count();
        thread.let_run();
        ASSERT_TRUE(eventually([&] { return thread.done(); }));
    }
}

// A task directory of any process: the calling thread's own, read while it runs. A thread
// joined may still be listed for a moment, on its way out of the kernel: soon it is gone.
TEST(ThreadTurns, ReadsATaskDirectoryAndNothingOfAThreadGone) {
    auto const own = tl::ThreadTurns(std::filesystem::path("/proc/self/task") / std::to_string(::gettid())).look();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->runnable);
    EXPECT_GT(own->ran.count(), 0);
    pid_t gone = 0;
    std::thread([&] { gone = ::gettid(); }).join();
    tl::ThreadTurns const ended(gone);
    EXPECT_TRUE(eventually([&] { return !ended.look(); }));
}

}  // namespace
