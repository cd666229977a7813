#include "utility/childreaper.hpp"
#include "utility/reactor.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace utility;
using utility::test::spin_until;

using ChildReaping = utility::test::OnTheLoop;

// True once the child's status has been collected by someone (looks without collecting).
bool collected(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// A child that exits at once. vfork copies nothing: a copy of this process's memory map
// (large in the checked build) made every start cost tens of milliseconds of CPU, and a
// loaded machine then spent the starter's time on the loop's own children.
pid_t start_child(int code) {
    pid_t pid = ::vfork();
    if (pid == 0)
        ::_exit(code);
    return pid;
}

TEST_F(ChildReaping, TheLoopCollectsEveryExitedChild) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i)
        pids.push_back(start_child(0));
    EXPECT_TRUE(spin_until([&] {
        for (pid_t p : pids)
            if (!collected(p))
                return false;
        return true;
    }));
}

TEST_F(ChildReaping, StatusOfKeptChildrenIsLeftToTheirStarter) {
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<size_t> begun{0};
    std::thread starter([&] {
        ChildReaper::Keep keep;
        for (int i = 0; i < 20; ++i) {
            ++begun;
            FILE* f = ::popen("exit 3", "r");
            if (!f) {
                ++wrong;
                continue;
            }
            // The child has ended once its output ends; give the loop time to see it.
            while (std::fgetc(f) != EOF)
                ;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            int status = ::pclose(f);
            if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 3)
                ++wrong;
        }
        done = true;
    });
    // Two other children for each kept one, so that the loop reaps all through the
    // starter's work; counted by the clock instead, a loaded machine made the more of them
    // the slower the starter went.
    std::vector<pid_t> others;
    EXPECT_TRUE(spin_until([&] {
        if (others.size() < 2 * begun)
            others.push_back(start_child(1));
        return done.load();
    }));
    starter.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(spin_until([&] {
        for (pid_t p : others)
            if (!collected(p))
                return false;
        return true;
    }));
}

TEST_F(ChildReaping, CallsInterruptedByTheSignalAreRestarted) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::atomic<bool> reading{false};
    ssize_t result = 0;
    int err = 0;
    std::thread reader([&] {
        char c;
        reading = true;
        result = ::read(p[0], &c, 1);
        err = errno;
    });
    while (!reading)
        std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
        ::pthread_kill(reader.native_handle(), SIGCHLD);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(result, 1) << "errno " << err;
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
