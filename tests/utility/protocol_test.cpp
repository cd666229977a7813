/*
 * Drives one connection over a pair of local sockets: the Recorder sits on one end, the test plays
 * the peer on the other. Sending only queues, and reading, writing and closing happen as the test
 * turns the reactor, so a test acts, spins until a state is reached and then compares the recorded
 * events in order. Ends of stream, hang-ups, errors, timeouts and kills each leave their own
 * sequence of events.
 */
#include "utility/logger.hpp"
#include "utility/protocol.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace utility;
using utility::test::LogCapture;
using utility::test::spin_until;

// Records what happens to it; echoes what it reads when asked to.
struct Recorder : Protocol {
    // The data is recorded before the throw, and a hook that throws does not echo.
    void on_data_ready(char const* d, size_t n) override {
        received.append(d, n);
        if (throw_on_data)
            throw std::runtime_error("bad input");
        if (echo)
            send(d, n);
    }
    void on_eof() override { events.push_back("eof"); }
    void on_hup() override { events.push_back("hup"); }
    void on_idle() override {
        events.push_back("idle");
        // The base hook still has to run, since closing an idle connection is its work; recording
        // alone would leave it open.
        Protocol::on_idle();
    }
    void on_disconnect() override { events.push_back("disconnect"); }

    bool echo = false;
    bool throw_on_data = false;
    std::string received;
    std::vector<std::string> events;
};

class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        reactor::get();
        // Both ends are non-blocking, so the peer's reads return when nothing is there instead of
        // stopping the thread that also runs the loop.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        conn = boost::make_shared<Recorder>();
        // From here the connection closes sv[0] itself, so TearDown closes only the peer's end.
        conn->attach(sv[0]);
    }
    void TearDown() override {
        // Also runs after tests whose connection is closed already; a second kill is allowed.
        conn->kill();
        ::close(sv[1]);
        // The level is shared by the whole process, so the tests that raise it rely on this.
        logger::adjust_category("protocol", logger::WARNING);
    }
    // Appends whatever the peer end can read now; true at end of stream.
    bool peer_read(std::string& into) {
        // Reads until nothing is left. Zero is the end of stream; an error, also the one for no
        // data yet, gives false and the caller tries again.
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(sv[1], buf, sizeof buf);
            if (n > 0)
                into.append(buf, n);
            else
                return n == 0;
        }
    }
    // The whole text must fit into the socket buffer at once, as nobody reads in the meantime.
    void peer_write(std::string const& s) { ASSERT_EQ(::write(sv[1], s.data(), s.size()), ssize_t(s.size())); }
    std::string label() {
        std::ostringstream os;
        conn->stringify(os);
        return os.str();
    }

    int sv[2];
    boost::shared_ptr<Recorder> conn;
};

TEST_F(Connection, EchoesWhatItReads) {
    conn->echo = true;
    peer_write("hello");
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        peer_read(got);
        return got == "hello";
    }));
}

TEST_F(Connection, OneReadinessEventReadsABoundedAmount) {
    std::string big(100000, 'b');
    peer_write(big);
    // One turn only: of 100000 bytes it may take 65536 at most, so the rest needs further turns.
    reactor::wait();
    EXPECT_GT(conn->received.size(), 0u);
    EXPECT_LE(conn->received.size(), 65536u);
    ASSERT_TRUE(spin_until([&] { return conn->received.size() == big.size(); }));
}

TEST_F(Connection, EndOfStreamWithNothingQueuedClosesTheDescriptor) {
    LogCapture log;
    logger::adjust_category("protocol", logger::DEBUG);
    ::shutdown(sv[1], SHUT_WR);
    ASSERT_TRUE(spin_until([&] { return conn->fileno() == -1; }));
    EXPECT_EQ(conn->events, (std::vector<std::string>{"eof", "disconnect"}));
    EXPECT_TRUE(conn->is_eof());
    EXPECT_TRUE(conn->is_closed());
    auto text = log.text();
    auto eof = text.find(" status=eof");
    auto half = text.find("half_closed, invoking kill");
    auto closed = text.find(" fd_closed=" + std::to_string(sv[0]));
    EXPECT_NE(eof, std::string::npos) << text;
    // A text not found gives npos, the largest value. With closed known to be found, the two
    // comparisons show that all three texts are there and in this order.
    EXPECT_LT(eof, half);
    EXPECT_LT(half, closed);
    EXPECT_NE(closed, std::string::npos);
    EXPECT_NE(text.find("[protocol] [NOTICE] read@"), std::string::npos) << text;
}

TEST_F(Connection, CloseWaitsForQueuedOutputThenShutsTheWriteSide) {
    // One MiB is more than the socket takes at once, so output is still queued when close is
    // called.
    std::string big(1 << 20, 'o');
    conn->send(big.data(), big.size());
    conn->close();
    conn->close();
    EXPECT_EQ(conn->events, std::vector<std::string>{});
    // After close a buffer item is dropped, while a plain string is still sent: the peer gets the
    // large block and the 5 bytes of "+tail".
    conn->send(new ConstBuffer("discarded item"));
    conn->send("+tail");
    std::string got;
    bool eof = false;
    ASSERT_TRUE(spin_until([&] {
        eof = peer_read(got);
        return eof;
    }));
    EXPECT_EQ(got.size(), big.size() + 5);
    EXPECT_EQ(got.substr(big.size()), "+tail");
    EXPECT_TRUE(conn->is_closed());
    EXPECT_NE(conn->fileno(), -1);  // half closed until the peer ends too
    // Both directions are now shut: the kernel reports a hang-up.
    ::shutdown(sv[1], SHUT_WR);
    ASSERT_TRUE(spin_until([&] { return conn->fileno() == -1; }));
    EXPECT_EQ(conn->events, (std::vector<std::string>{"hup", "disconnect"}));
}

TEST_F(Connection, LocalCloseWithEmptyQueueDisconnectsTwice) {
    conn->close();
    std::string got;
    // No turn of the loop lies between close and this read: with an empty queue the write side is
    // shut within close itself. That gives the first disconnect, the hang-up the second.
    EXPECT_TRUE(peer_read(got));
    ::shutdown(sv[1], SHUT_WR);
    ASSERT_TRUE(spin_until([&] { return conn->fileno() == -1; }));
    EXPECT_EQ(conn->events, (std::vector<std::string>{"disconnect", "hup", "disconnect"}));
}

TEST_F(Connection, ExceptionInTheDataHookKillsOnlyThatConnection) {
    LogCapture log;
    conn->throw_on_data = true;
    peer_write("x");
    ASSERT_TRUE(spin_until([&] { return conn->fileno() == -1; }));
    // The line names the hook; what failed inside it is for DEBUG.
    EXPECT_TRUE(log.contains("pub_on_read failed on the connection's input or output")) << log.text();
    EXPECT_FALSE(log.contains("bad input")) << log.text();
    bool later = false;
    // A timer that still runs shows that the loop outlived the exception.
    reactor::set_timer([&] { later = true; }, 1);
    EXPECT_TRUE(spin_until([&] { return later; }));
}

TEST_F(Connection, BrokenPipeRunsTheHangUpSequence) {
    LogCapture log;
    logger::adjust_category("protocol", logger::DEBUG);
    ::shutdown(sv[1], SHUT_RD);
    conn->send("nobody reads this");
    ASSERT_TRUE(spin_until([&] { return conn->fileno() == -1; }));
    EXPECT_TRUE(log.contains("pub_on_write what=errno=32(Broken pipe):write")) << log.text();
    EXPECT_TRUE(log.contains("hangup event"));
    EXPECT_EQ(conn->events, (std::vector<std::string>{"hup", "disconnect"}));
    EXPECT_TRUE(conn->is_hangup());
}

// Owners ask is_closed() before they queue more; a killed connection has no descriptor left.
TEST_F(Connection, KillMarksTheConnectionClosed) {
    EXPECT_FALSE(conn->is_closed());
    conn->kill();
    EXPECT_TRUE(conn->is_closed());
    EXPECT_EQ(conn->fileno(), -1);
}

TEST_F(Connection, KillTwiceOnlyLogs) {
    LogCapture log;
    logger::adjust_category("protocol", logger::VERBOSE);
    conn->kill();
    conn->kill();
    EXPECT_TRUE(log.contains("kill called twice"));
    EXPECT_EQ(conn->fileno(), -1);
    // Sending on a killed connection is an error for the caller, not silently ignored.
    EXPECT_THROW(conn->send("after kill"), std::runtime_error);
}

TEST_F(Connection, LabelIsComputedOnceWhileConnected) {
    auto connected = label();
    EXPECT_NE(connected.find(" fd=" + std::to_string(sv[0])), std::string::npos) << connected;
    conn->kill();
    // The descriptor is gone, but the label still names the old one, so later log lines can be
    // matched with earlier ones.
    EXPECT_EQ(label(), connected);

    auto fresh = boost::make_shared<Recorder>();
    std::ostringstream addr;
    addr << static_cast<void const*>(fresh.get()) << " fd=-1";
    std::ostringstream os;
    fresh->stringify(os);
    EXPECT_EQ(os.str(), addr.str());
}

TEST_F(Connection, IdleConnectionIsClosedAfterItsTimeout) {
    LogCapture log;
    logger::adjust_category("protocol", logger::NOTICE);
    auto start = std::chrono::steady_clock::now();
    conn->set_inactivity_timeout(100);
    ASSERT_TRUE(spin_until([&] { return conn->fileno() == -1; }));
    // The 5 ms below the timeout leave room for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_EQ(conn->events, (std::vector<std::string>{"idle", "disconnect"}));
    EXPECT_TRUE(log.contains("idle: fd=" + std::to_string(sv[0])));
}

TEST_F(Connection, TurningTheTimeoutOffCancelsThePendingTimer) {
    conn->set_inactivity_timeout(20);
    conn->set_inactivity_timeout(0);
    bool later = false;
    // Runs well after the 20 ms of the first timeout, so a timer that was not cancelled would have
    // shown itself.
    reactor::set_timer([&] { later = true; }, 60);
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_NE(conn->fileno(), -1);
    EXPECT_EQ(conn->events, std::vector<std::string>{});
}

TEST_F(Connection, QueueSizeCountsBytesStillToWrite) {
    conn->send("abc");
    conn->send(new ConstBuffer("defg"));
    // Nothing is written before the loop turns, so both kinds of item are still counted: 3 + 4
    // bytes.
    EXPECT_EQ(conn->write_queue_size(), 7u);
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        peer_read(got);
        return got == "abcdefg";
    }));
    EXPECT_EQ(conn->write_queue_size(), 0u);
}

}  // namespace
