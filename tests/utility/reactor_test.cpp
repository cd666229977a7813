/*
 * Exercises the event loop with its timers, its queue of tasks and its handling of exceptions. The
 * test thread is the loop's thread, so tasks and timers run only while a test waits; other threads
 * can set timers, queue tasks, cancel and stop. To show that something did not run, a test sets a
 * later timer and waits for that one. Cases that end the process run in the child of a death test,
 * where the exit code tells the outcome.
 */
#include "utility/childreaper.hpp"
#include "utility/except.hpp"
#include "utility/protocol.hpp"
#include "utility/reactor.hpp"
#include "utility/streamfactory.hpp"
#include "utility/timerguard.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace utility;
using utility::test::LogCapture;
using utility::test::spin_until;

using ReactorLoop = utility::test::OnTheLoop;

TEST_F(ReactorLoop, OtherThreadsGetAProxyThatDoesNotRunTheLoop) {
    size_t waited = 1;
    std::thread t([&] {
        // A proxy's wait gives 0 and its run returns at once; if run entered the loop here, the
        // join below would hang.
        waited = reactor::get()->wait();
        reactor::run();
    });
    t.join();
    EXPECT_EQ(waited, 0u);
    // Gives the loop something to wait for, so that the wait of the real reactor returns more than
    // 0.
    reactor::set_timer([] {}, 1);
    EXPECT_GT(reactor::wait(), 0);
}

// Many threads ask for their reactor at once in a fresh process; exits 0 when exactly
// one of them received the main reactor.
[[noreturn]] void race_for_the_main_reactor() {
    std::atomic<int> ready{0}, mains{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each thread spins until all eight have arrived, so that the calls to get() fall as
            // close together as possible.
            ++ready;
            while (ready < 8)
                ;
            utility::Reactor* r = reactor::get();
            // With a timer due at once the main reactor's wait returns something other than 0,
            // which tells it from a proxy.
            r->set_timer([] {}, 0);
            if (r->wait() != 0)
                ++mains;
        });
    for (auto& t : threads)
        t.join();
    // Leaves without running destructors of static objects; the exit code is all the parent looks
    // at.
    std::_Exit(mains == 1 ? 0 : 1);
}

TEST(ReactorCreation, ExactlyOneOfManyThreadsCreatesTheMainReactor) {
    // In this style the child starts the test program anew, so no reactor made by an earlier test
    // exists when the threads race.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_for_the_main_reactor(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReactorLoop, TimersRunByDueTimeAndZeroOrNegativeDelaysRunAtOnce) {
    std::vector<int> order;
    // A due time is taken at each call, so the delays lie further apart than a loaded
    // machine may hold this thread between two calls: 5 ms apart, a timer of 0 ms set more
    // than 5 ms before one of -5 ms was rightly due first.
    reactor::set_timer([&] { order.push_back(3); }, 1500);
    // Set in the reverse of the order they must run in, so running them in the order of the calls
    // would fail.
    reactor::set_timer([&] { order.push_back(2); }, 1000);
    reactor::set_timer([&] { order.push_back(1); }, 0);
    reactor::set_timer([&] { order.push_back(0); }, -500);
    ASSERT_TRUE(spin_until([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ReactorLoop, TimerSetByATimerTaskDoesNotDisplaceOthers) {
    std::vector<char> order;
    reactor::set_timer(
        [&] {
            order.push_back('a');
            // Set while the loop is working through its due timers. Whether it runs before or
            // after 'b' is left open; the test asks only that 'a' is first and that each of the
            // others runs once.
            reactor::set_timer([&] { order.push_back('c'); }, 0);
        },
        0);
    reactor::set_timer([&] { order.push_back('b'); }, 1);
    ASSERT_TRUE(spin_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order[0], 'a');
    EXPECT_EQ(std::count(order.begin(), order.end(), 'b'), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), 'c'), 1);
}

int64_t monotonic_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down to whole milliseconds, so a time of 1000.9 ms counts as 1000.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST_F(ReactorLoop, TimersUseTheMonotonicClock) {
    int64_t before = monotonic_ms();
    auto t = reactor::set_timer([] {}, 250);
    int64_t after = monotonic_ms();
    EXPECT_GE(t->m_wakeup, before + 250);
    // One millisecond more than the delay is allowed, because a due time may be rounded up: set at
    // 1000.4 with 250, a timer is due at 1251, so that it does not run early.
    EXPECT_LE(t->m_wakeup, after + 251);
}

// Due times are whole milliseconds and so is the loop's clock: a timer set partway
// through a millisecond must still wait out its whole delay.
TEST_F(ReactorLoop, ATimerNeverRunsBeforeItsDelayHasPassed) {
    using namespace std::chrono;
    // Many rounds, so that timers are set at different points within a millisecond; the short
    // delays make one lost part of it show.
    for (int round = 0; round < 25; ++round)
        for (int ms : {1, 2, 3, 7}) {
            // Zero means not run yet. The time is taken inside the task, so a slow return from the
            // wait does not hide a timer that ran early.
            std::atomic<int64_t> ran_ns{0};
            auto const set_at = steady_clock::now();
            reactor::set_timer([&] { ran_ns = (steady_clock::now() - set_at).count(); }, ms);
            ASSERT_TRUE(spin_until([&] { return ran_ns.load() != 0; }));
            EXPECT_GE(ran_ns.load(), duration_cast<nanoseconds>(milliseconds(ms)).count())
                << "a timer of " << ms << " ms, round " << round;
        }
}

TEST_F(ReactorLoop, CancelledTimerNeverRuns) {
    bool ran = false, later = false;
    auto t = reactor::set_timer([&] { ran = true; }, 20);
    reactor::cancel_timer(t);
    // A second cancel of the same timer must do nothing.
    reactor::cancel_timer(t);
    EXPECT_TRUE(t->cancelled());
    // Due 20 ms after the cancelled one, so that one had its chance to run.
    reactor::set_timer([&] { later = true; }, 40);
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_FALSE(ran);
}

TEST_F(ReactorLoop, ThrowingTimerIsLoggedAndLaterTimersStillRun) {
    LogCapture log;
    bool later = false;
    reactor::set_timer([] { throw std::runtime_error("boom"); }, 0);
    // Something other than a standard exception carries no message, so a fixed text is logged in
    // its place.
    reactor::set_timer([] { throw 5; }, 0);
    // An empty task is accepted when set and throws when called; the loop treats it like any other
    // failing timer.
    reactor::set_timer(task_type(), 0);
    reactor::set_timer([&] { later = true; }, 10);
    ASSERT_TRUE(spin_until([&] { return later; }));
    auto text = log.text();
    EXPECT_NE(text.find("[reactor_timer] [ERROR] timer: boom"), std::string::npos) << text;
    EXPECT_NE(text.find("[reactor_timer] [ERROR] timer: !@#$%"), std::string::npos) << text;
    EXPECT_NE(text.find("[reactor_timer] [ERROR] timer: call to empty boost::function"), std::string::npos) << text;
}

TEST_F(ReactorLoop, WorkFromOtherThreadsRunsOnTheLoopThreadInOrder) {
    int const threads = 4, per_thread = 2000;
    auto loop_thread = std::this_thread::get_id();
    // Only tasks on the loop's thread add to these, so they need no lock. That holds just as long
    // as off_loop stays 0.
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> done{0}, off_loop{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                reactor::schedule([&, t, i] {
                    if (std::this_thread::get_id() != loop_thread)
                        ++off_loop;
                    seen[t].push_back(i);
                    ++done;
                });
                // Ends a wait that may be blocking, so that the task does not lie in the queue
                // until something else happens.
                reactor::wakeup();
            }
        });
    // The tasks refer to variables of this test, so all 8000 must have run before it may return.
    ASSERT_TRUE(spin_until([&] { return done == threads * per_thread; }));
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(off_loop, 0);
    for (auto const& s : seen) {
        ASSERT_EQ(s.size(), size_t(per_thread));
        // Order is promised for the tasks of one thread, not between threads.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
}

TEST_F(ReactorLoop, WakeupEndsAWaitThatWouldBlock) {
    spin_until([] { return false; }, std::chrono::milliseconds(20));  // let earlier timers go
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        reactor::schedule([&] { ran = true; });
        reactor::wakeup();
    });
    auto start = std::chrono::steady_clock::now();
    // The loop calls wait again if it returns for another reason; the time limit below shows that
    // none of them slept on with the task queued.
    while (!ran)
        reactor::wait();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A brief turn whose timer is already due when the turn begins (its thread held up in
// between, here a delay of 0) comes back at once, not at the next timer two minutes on.
TEST_F(ReactorLoop, ABriefTurnWhoseTimerIsDueAtItsStartDoesNotSleepUntilTheNextTimer) {
    TimerGuard later;  // cancelled at the end, so that no later case waits for it
    later.reset([] {}, 120000);
    auto const start = std::chrono::steady_clock::now();
    // With a delay of 0 the timer is due as the turn starts. The limit of 60 s is half the delay
    // of the other timer, so sleeping until that one would fail clearly.
    utility::test::brief_turn(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(ReactorLoop, TaskQueuedOnTheLoopThreadRunsWithoutAnIdleWait) {
    bool ran = false;
    TimerGuard pending;  // something pending, so the wait would block
    pending.reset([] {}, 60000);
    // Queued on the loop's own thread without a wakeup, so the wait itself must look at the queue
    // before it blocks.
    reactor::schedule([&] { ran = true; });
    auto start = std::chrono::steady_clock::now();
    reactor::wait();
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(ReactorLoop, TaskQueuedByATaskRunsInTheSameWait) {
    bool second = false;
    // One wait has to run both: the inner task enters the queue while the outer one is running.
    reactor::schedule([&] { reactor::schedule([&] { second = true; }); });
    reactor::set_timer([] {}, 1);
    reactor::wait();
    EXPECT_TRUE(second);
}

// Work that queues more work for ever (a stream fanned out to more players than the loop
// can serve) still lets the loop come back to its sockets and timers.
TEST_F(ReactorLoop, TasksThatKeepQueueingMoreStillLetTheWaitReturn) {
    // Each step queues the next one until stop is set. The steps after the first hold a bare
    // pointer, so the object has to live until done is set.
    struct Chain {
        int runs = 0;
        bool stop = false;
        bool done = false;
        void step() {
            ++runs;
            if (stop)
                done = true;
            else
                reactor::schedule([this] { step(); });
        }
    };
    auto chain = std::make_shared<Chain>();
    reactor::schedule([chain] { chain->step(); });
    reactor::set_timer([] {}, 1);
    reactor::wait();
    // More than one step ran in a single wait, and yet the wait came back.
    EXPECT_GT(chain->runs, 1);
    chain->stop = true;
    // Waits for the last step, as a step still queued would use the chain after it is destroyed.
    ASSERT_TRUE(spin_until([&] { return chain->done; }));
}

TEST_F(ReactorLoop, CancelFromAnotherThreadTakesEffectAtOnce) {
    bool ran = false, later = false;
    TimerGuard guard;
    // Due at once, but the loop does not turn before the cancel: the other thread has finished
    // when the join returns.
    guard.reset([&] { ran = true; }, 0);
    std::thread([&] { guard.cancel(); }).join();
    reactor::set_timer([&] { later = true; }, 5);
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_FALSE(ran);
}

TEST_F(ReactorLoop, TimerSetFromAnotherThreadCountsFromTheCall) {
    std::atomic<bool> ran{false};
    boost::shared_ptr<TimerInfo> t;
    int64_t before = now_msec();
    // The join comes before t is read, so there is no race on it. The due time counts from the
    // call in the other thread, not from the moment the loop learns of the timer.
    std::thread([&] { t = reactor::set_timer([&] { ran = true; }, 30); }).join();
    int64_t after = now_msec();
    EXPECT_GE(t->m_wakeup, before + 30);
    EXPECT_LE(t->m_wakeup, after + 31);
    ASSERT_TRUE(spin_until([&] { return ran.load(); }));
}

TEST_F(ReactorLoop, TimerGuardKeepsOneTimerAndCancelsOnDestruction) {
    int first = 0, second = 0, dropped = 0, shared = 0;
    bool later = false;
    TimerGuard g;
    g.reset([&] { ++first; }, 0);
    // A second reset replaces the first timer, which then must not run although it was due.
    g.reset([&] { ++second; }, 0);
    {
        TimerGuard gone;
        gone.reset([&] { ++dropped; }, 0);
    }
    // A copy shares the timer with its source, so destroying the copy cancels it for both: shared
    // stays 0 although the first guard is still alive.
    TimerGuard a;
    a.reset([&] { ++shared; }, 0);
    { TimerGuard copy(a); }
    reactor::set_timer([&] { later = true; }, 5);
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(shared, 0);
    g.cancel();  // the timer has run: nothing happens
}

TEST_F(ReactorLoop, WeakOwnerTaskDoesNotRunOnADestroyedOwner) {
    struct Owner {
        int runs = 0;
    };
    auto alive = boost::make_shared<Owner>();
    auto doomed = boost::make_shared<Owner>();
    Owner* doomed_raw = doomed.get();
    bool later = false;
    TimerGuard ga, gd;
    // The weak pointer guards the task: it runs only if the owner still exists when the timer is
    // due. The bare pointer inside relies on that.
    ga.reset(
        boost::weak_ptr<Owner>(alive), [raw = alive.get()] { ++raw->runs; }, 0);
    gd.reset(
        boost::weak_ptr<Owner>(doomed), [doomed_raw] { ++doomed_raw->runs; }, 0);
    // Gone before the loop turns, so running the second task would touch freed memory. Its count
    // cannot be read any more; the test can check only the owner that is alive.
    doomed.reset();
    reactor::set_timer([&] { later = true; }, 5);
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_EQ(alive->runs, 1);
}

[[noreturn]] void fail_to_bind() {
    reactor::schedule([] { throw OSError(EADDRINUSE, "bind 127.0.0.1:80"); });
    // Has no way out of its own, so the process ends only if the loop ends it. The timer of 1 ms
    // keeps each wait short.
    for (;;) {
        reactor::set_timer([] {}, 1);
        reactor::wait();
    }
}

TEST_F(ReactorLoop, BindErrorInAQueuedTaskEndsTheProcessWith98) {
    // The code equals the error number of an address in use, 98 on Linux.
    EXPECT_EXIT(fail_to_bind(), ::testing::ExitedWithCode(98),
                "what=errno=98.*bind 127.0.0.1:80(.|\n)*Socket bind error. Exiting...");
}

[[noreturn]] void fail_to_listen() {
    reactor::schedule([] {
        // The kind of exception decides here: the process ends with 1, whichever error number it
        // carries.
        throw ListenError(EADDRNOTAVAIL, "srv: cannot listen on 192.0.2.1:80: Cannot assign requested address");
    });
    for (;;) {
        reactor::set_timer([] {}, 1);
        reactor::wait();
    }
}

TEST_F(ReactorLoop, AListenerThatCannotListenInAQueuedTaskEndsTheProcessWith1) {
    EXPECT_EXIT(fail_to_listen(), ::testing::ExitedWithCode(1),
                "what=srv: cannot listen on 192.0.2.1:80: Cannot assign requested address(.|\n)*"
                "A listener cannot listen. Exiting...");
}

TEST_F(ReactorLoop, StaleErrnoDoesNotEndTheProcess) {
    LogCapture log;
    bool after = false;
    reactor::schedule([] {
        // Leaves the number of a bind error behind without throwing one. Only the exception may
        // count, so the loop logs it and goes on to the next tasks.
        errno = EADDRINUSE;
        throw std::runtime_error("unrelated");
    });
    reactor::schedule([] { throw 1; });
    reactor::schedule([&] { after = true; });
    ASSERT_TRUE(spin_until([&] { return after; }));
    EXPECT_TRUE(log.contains("[logReactor] [ERROR]  what=unrelated"));
    EXPECT_TRUE(log.contains("[logReactor] [ERROR]  what=@#$%^!"));
    EXPECT_FALSE(log.contains("Socket bind error"));
}

[[noreturn]] void stop_from_a_worker() {
    // The stop is finished before run is called, so run must see the earlier request and return at
    // once.
    std::thread([] { reactor::stop(); }).join();
    reactor::run();
    std::_Exit(reactor::stopped() ? 0 : 1);
}

TEST_F(ReactorLoop, StopFromAnotherThreadEndsRun) {
    EXPECT_EXIT(stop_from_a_worker(), ::testing::ExitedWithCode(0), "");
}

// A handler whose error hook throws: the reactor logs it and detaches the handler.
struct ThrowingOnError : Protocol {
    void on_error(int) override { throw std::runtime_error("on_error failed"); }
};

TEST_F(ReactorLoop, ThrowingErrorHookDetachesTheHandler) {
    LogCapture log;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    ::close(p[0]);  // the write end now reports an error event, not a hang-up
    auto h = boost::make_shared<ThrowingOnError>();
    h->attach(p[1]);
    boost::weak_ptr<ThrowingOnError> weak = h;
    // From here only the loop keeps the handler alive, so the weak pointer expires exactly when
    // the loop lets go of it.
    h.reset();
    ASSERT_TRUE(spin_until([&] { return weak.expired(); }));
    EXPECT_TRUE(log.contains("[logReactor] [ERROR] on_error failed"));
    ::close(p[1]);
}

}  // namespace
