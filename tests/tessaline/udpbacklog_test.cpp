#include "tessaline/udpbacklog.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "held_datagrams.hpp"
#include "reservedport.hpp"

using namespace tessaline_test;

namespace {

TEST(UdpBacklog, TakesTheLocalPortOfAUdpInputOnly) {
    struct Case {
        char const* url;
        std::optional<int> port;
    } const cases[] = {
        {"udp://127.0.0.1:5000", 5000},
        {"udp://127.0.0.1:5000?fifo_size=50000&overrun_nonfatal=1", 5000},
        {"udp://@239.1.1.1:1234", 1234},
        {"udp://@:1234", 1234},
        {"udp://[::1]:7000", 7000},
        {"udp://127.0.0.1", std::nullopt},
        {"udp://127.0.0.1:0", std::nullopt},
        {"udp://127.0.0.1:70000", std::nullopt},
        {"rtp://127.0.0.1:5000", std::nullopt},
        {"srt://127.0.0.1:5000?mode=listener", std::nullopt},
        {"/media/in.ts", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::UdpBacklog::port_of(c.url), c.port) << c.url;
}

// What waits unread in this process's socket is counted, and nothing once it was read.
TEST(UdpBacklog, CountsWhatWaitsUnreadInThisProcesssSocket) {
    HeldDatagrams held;
    tl::UdpBacklog const backlog(held.port());
    EXPECT_EQ(backlog.bytes(), 0u);
    held.send(10);
    EXPECT_GE(backlog.bytes(), 10u * 1316);
    held.take();
    EXPECT_EQ(backlog.bytes(), 0u);
}

// Another process's socket on the port holds bytes that are not this process's to read:
// the socket and its datagrams, handed to a child that keeps them, leave this process's count.
TEST(UdpBacklog, LeavesOutAnotherProcesssSocketOnThePort) {
    auto held = std::make_unique<HeldDatagrams>();
    int const port = held->port();
    held->send(10);
    ASSERT_GT(tl::UdpBacklog(port).bytes(), 0u);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        ::_exit(::read(done[0], &byte, 1) == 1 ? 0 : 1);
    }
    held.reset();
    EXPECT_TRUE(udp_port_bound(port)) << "the child holds the socket";
    EXPECT_EQ(tl::UdpBacklog(port).bytes(), 0u);
    char const byte = 0;
    EXPECT_EQ(::write(done[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    ::close(done[0]);
    ::close(done[1]);
}

}  // namespace
