/*
 * Runs listening factories and outgoing connections against real loopback and local sockets, with
 * server and client in the same process. Clients connect with plain blocking calls, which the
 * kernel completes from the listen queue before the server accepts. The server's side advances
 * only while the reactor gets its turns, so the tests wait in spin_until and retry a non-blocking
 * read or a check there. Log category levels and the counter of connections are shared by the
 * whole process, so a test that relies on them has to set them first and put the levels back.
 */
#include "utility/connect.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/streamfactory.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using namespace utility;
using utility::test::LogCapture;
using utility::test::spin_until;
using utility::test::TempDir;

// Counts on_connect calls of every Echo in the process. Whoever compares it with a number must
// zero it first, as SetUp and accept_without_descriptors do.
int connected = 0;

struct Echo : Protocol {
    void on_connect() override { ++connected; }
    void on_data_ready(char const* d, size_t n) override { send(d, n); }
};

// Accepts Echo connections; what create() does can be changed per test.
struct EchoFactory : StreamFactory {
    // The call is counted before the switches are looked at, so created includes refused and
    // failed attempts. An empty pointer refuses the connection and an exception reports a failure;
    // both must cost only that one socket.
    Protocol::sptr create(sockaddr*, size_t) override {
        ++created;
        if (refuse)
            return {};
        if (fail)
            throw std::runtime_error("no handler");
        auto p = boost::make_shared<Echo>();
        p->set_inactivity_timeout(idle_ms);
        return p;
    }
    int created = 0;
    bool refuse = false;
    bool fail = false;
    int idle_ms = 0;
};

struct ThrowingConnect : Protocol {
    void on_connect() override { throw std::runtime_error("connect hook failed"); }
};

// Asks the kernel which port fd is bound to, in host byte order. Listeners here are started on
// port 0, so this is how clients learn where to connect.
int port_of(int fd) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    return ntohs(in.sin_port);
}

// A client socket, connected (blocking) and then made non-blocking.
int client_to(sockaddr const* sa, socklen_t len) {
    int c = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect may block although the server shares this thread: the kernel finishes the
    // handshake from the listen queue without an accept. EXPECT is used because ASSERT needs a
    // function returning void; after a failure the descriptor is still returned.
    EXPECT_EQ(::connect(c, sa, len), 0) << std::strerror(errno);
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    return c;
}

// Appends what c can read now; true at end of stream (or reset).
bool client_read(int c, std::string& into) {
    char buf[4096];
    // Reads until the socket is drained. No data yet (EAGAIN) and an interrupted call both give
    // false, and the caller simply polls again. Zero bytes means end of stream; errno is looked at
    // only when read failed, and any other error counts as closed. Bytes read before the end stay
    // in into.
    for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0)
            into.append(buf, n);
        else
            return n == 0 || (errno != EAGAIN && errno != EINTR);
    }
}

// Gives each test a running EchoFactory and its address. The order in SetUp matters: the factory
// must listen before addr can be built, since the kernel chooses the port during run().
class Listening : public ::testing::Test {
protected:
    void SetUp() override {
        reactor::get();
        connected = 0;
        factory = boost::make_shared<EchoFactory>();
        factory->run(SockAddr("127.0.0.1", 0), 5);
        addr = SockAddr("127.0.0.1", static_cast<unsigned short>(port_of(factory->fileno())));
    }
    void TearDown() override {
        // Stops whichever factory the member holds at the end, so a test that puts another in its
        // place must kill the earlier one itself. The levels are put back because they would
        // otherwise carry over into the next test.
        factory->kill();
        logger::adjust_category("factory", logger::WARNING);
        logger::adjust_category("connect", logger::WARNING);
    }
    int client() { return client_to(addr, static_cast<socklen_t>(addr.size())); }

    boost::shared_ptr<EchoFactory> factory;
    SockAddr addr;
};

TEST_F(Listening, EchoConnectionAnswersAndAnIdleOneIsClosedAfterItsTimeout) {
    // Must be set before a client is accepted: create() copies it into the new connection at that
    // moment, and later changes do not reach it.
    factory->idle_ms = 1000;
    int active = client();
    ASSERT_EQ(::write(active, "ping", 4), 4);
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        client_read(active, got);
        return got == "ping";
    }));

    int idle = client();
    // The clock starts before the reactor accepts the idle client, so the timeout of 1000 ms
    // begins slightly later than start. The lower bound allows 100 ms for timer precision, the
    // upper one leaves time for a slow machine.
    auto start = std::chrono::steady_clock::now();
    std::string nothing;
    ASSERT_TRUE(spin_until([&] { return client_read(idle, nothing); }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(nothing, "");
    ::close(active);
    ::close(idle);
}

TEST_F(Listening, OneReadEventAcceptsEveryWaitingClient) {
    LogCapture log;
    logger::adjust_category("factory", logger::INFO);
    // All three connect before the reactor gets a turn, so they wait in the listen queue together.
    int c[3] = {client(), client(), client()};
    // The wait ends as soon as one connection exists. Finding three at that point shows that the
    // same read event took them all; accepting one per event would leave created at 1.
    ASSERT_TRUE(spin_until([&] { return factory->created > 0; }));
    EXPECT_EQ(factory->created, 3);
    EXPECT_EQ(connected, 3);
    auto text = log.text();
    size_t count = 0;
    for (size_t pos = 0; (pos = text.find(" accepted socket=", pos)) != std::string::npos; ++pos)
        ++count;
    EXPECT_EQ(count, 3u);
    // The address listened on, with the port taken for port 0.
    EXPECT_NE(text.find(" addr=127.0.0.1:" + std::to_string(port_of(factory->fileno())) + " peer=127.0.0.1:"),
              std::string::npos)
        << text;
    for (int fd : c)
        ::close(fd);
}

TEST_F(Listening, RefusedOrFailedConnectionsCloseOnlyTheirSocket) {
    LogCapture log;
    struct Case {
        // The first case makes create() return an empty pointer, the second makes it throw. In
        // both the client sees its connection end.
        bool refuse, fail;
    } cases[] = {{true, false}, {false, true}};
    for (auto const& k : cases) {
        factory->refuse = k.refuse;
        factory->fail = k.fail;
        int c = client();
        std::string got;
        ASSERT_TRUE(spin_until([&] { return client_read(c, got); }));
        ::close(c);
    }
    EXPECT_TRUE(log.contains(" accept socket="));
    EXPECT_TRUE(log.contains(" what=no handler"));
    // With both switches off, a new client must be served: the listener has to survive the two
    // connections it closed.
    factory->fail = false;
    factory->refuse = false;
    int c = client();
    ASSERT_EQ(::write(c, "still", 5), 5);
    std::string got;
    EXPECT_TRUE(spin_until([&] {
        client_read(c, got);
        return got == "still";
    }));
    ::close(c);
}

// A client of addr bound to the loopback address from first, connected and then made
// non-blocking.
int client_from(char const* from, SockAddr const& addr) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SockAddr local(from, 0);
    EXPECT_EQ(::bind(c, local, static_cast<socklen_t>(local.size())), 0) << std::strerror(errno);
    EXPECT_EQ(::connect(c, addr, static_cast<socklen_t>(addr.size())), 0) << std::strerror(errno);
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    return c;
}

// Whether the server echoes on c (false once it closed c instead).
bool echoes(int c) {
    // The write itself can fail when the server has already closed the connection, which is an
    // answer too.
    if (::write(c, "x", 1) != 1)
        return false;
    std::string got;
    bool closed = false;
    // Ends on the echo or on the close, whichever comes first. The result of spin_until is not
    // needed: after a timeout got is still empty and the function returns false.
    spin_until([&] {
        closed = client_read(c, got);
        return closed || got == "x";
    });
    return got == "x" && !closed;
}

TEST_F(Listening, ConnectionsPerAddressAreCappedUntilOneCloses) {
    LogCapture log;
    factory->set_per_address_limit(2);
    int first = client_from("127.0.0.1", addr);
    int second = client_from("127.0.0.1", addr);
    // An echo proves that the server has accepted the connection, so both slots are surely taken
    // before the third client arrives.
    ASSERT_TRUE(echoes(first));
    ASSERT_TRUE(echoes(second));

    int over = client_from("127.0.0.1", addr);
    EXPECT_FALSE(echoes(over));
    EXPECT_TRUE(log.contains("connection refused: 2 connections from one address peer=127.0.0.1:"));
    int other = client_from("127.0.0.2", addr);
    EXPECT_TRUE(echoes(other));

    ::close(first);
    // Starts at -1 so that the first try has nothing to close. Each further try closes the refused
    // socket before opening the next, and the one that finally echoes stays open for the cleanup
    // below.
    int again = -1;
    // The server sees the close on its next read event; until then the slot is taken.
    EXPECT_TRUE(spin_until([&] {
        if (again != -1)
            ::close(again);
        again = client_from("127.0.0.1", addr);
        return echoes(again);
    }));
    for (int fd : {second, over, other, again})
        ::close(fd);
}

TEST(ListeningHooks, ThrowingConnectHookEndsThatConnectionOnly) {
    reactor::get();
    LogCapture log;
    auto f = boost::make_shared<SimpleGenericFactory<ThrowingConnect>>();
    f->run(SockAddr("127.0.0.1", 0), 5);
    SockAddr a("127.0.0.1", static_cast<unsigned short>(port_of(f->fileno())));
    // The second round is the real check: it is answered only if the listener outlived the
    // exception of the first.
    for (int i = 0; i < 2; ++i) {
        int c = client_to(a, static_cast<socklen_t>(a.size()));
        std::string got;
        ASSERT_TRUE(spin_until([&] { return client_read(c, got); }));
        ::close(c);
    }
    EXPECT_TRUE(log.contains("on_connect socket="));
    EXPECT_NE(f->fileno(), -1);
    f->kill();
}

// Runs in a fresh process, where no other descriptor can be freed meanwhile: a client
// waits while the process has no descriptor left; exits 0 when accepting paused for
// about a second and then took the client. The status is returned, so that the capture's
// folder is gone before the process ends without destructors.
int accept_without_descriptors() {
    LogCapture log;
    reactor::get();
    connected = 0;
    auto factory = boost::make_shared<EchoFactory>();
    factory->run(SockAddr("127.0.0.1", 0), 5);
    SockAddr addr("127.0.0.1", static_cast<unsigned short>(port_of(factory->fileno())));
    log.text();
    int c = client_to(addr, static_cast<socklen_t>(addr.size()));
    rlimit saved;
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // dup hands out the lowest free descriptor, so this finds the number the next open would get.
    // If it is 9, then 0 to 8 are all in use.
    int next_free = ::dup(0);
    ::close(next_free);
    rlimit low = saved;
    // The limit is one above the highest number allowed: with 9 no new descriptor can be opened,
    // while those already open go on working. Only the soft limit is lowered, so it can be raised
    // again without privileges.
    low.rlim_cur = static_cast<rlim_t>(next_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // The client waits in the accept queue, so the first iteration tries to accept it.
    reactor::set_timer([] {}, 1);
    // The timer of 1 ms gives the wait an end. The client was queued before, so this turn meets
    // the shortage while the low limit is in force.
    reactor::wait();
    // Taken after the pause has begun, so slightly less than its 1000 ms is left to measure; the
    // check at the end asks for 900.
    auto start = std::chrono::steady_clock::now();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The exit status tells the failures apart: 2 when the pause was not logged or the client got
    // in regardless, 3 when it was never taken afterwards, 4 when it was taken too early. errno 24
    // is EMFILE.
    if (!log.contains("errno=24 message=Too many open files throttling_by=1000") || connected != 0)
        return 2;
    if (!spin_until([&] { return connected == 1; }))
        return 3;
    ::close(c);
    return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(900) ? 0 : 4;
}

TEST(ListeningLimits, ResourceShortageThrottlesAcceptingForASecond) {
#ifdef TESSALINE_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own for its checks";
#endif
    // In this style the child runs the test program anew instead of going on from a fork, which
    // gives the fresh process the function needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(accept_without_descriptors()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Listening, ErrorOnTheListenerListensAgainOnTheSameAddress) {
    LogCapture log;
    // The fixture's factory must let go of the port first, since the new one listens on that same
    // address.
    factory->kill();
    factory = boost::make_shared<EchoFactory>();
    factory->run(addr, 5);
    // Calls the hook directly in place of a real socket error. The descriptor must be valid again
    // when it returns, and a client using the old address must still get in.
    factory->on_error(EINVAL);
    EXPECT_NE(factory->fileno(), -1);
    EXPECT_TRUE(log.contains("[factory] [ERROR]  errno=22 message=Invalid argument"));
    int c = client();
    ASSERT_TRUE(spin_until([&] { return connected == 1; }));
    ::close(c);
}

// Port 0 takes any free port: the factory keeps it, says it once with its owner's name, and
// a socket replaced after an error listens on it again, where the clients still connect. A
// port given is taken as it is, without a word.
TEST_F(Listening, PortZeroTakesAFreePortThatIsToldKeptAndTakenAgain) {
    LogCapture log;
    factory->kill();
    factory = boost::make_shared<EchoFactory>();
    // addr already holds the port the kernel chose for the fixture, so to this factory it is a
    // given port and nothing may be logged about it.
    factory->run(addr, 5, {}, "Server s");
    EXPECT_EQ(factory->address().in.sin_port, addr.in.sin_port);
    factory->kill();
    EXPECT_FALSE(log.contains("any free port")) << log.text();

    factory = boost::make_shared<EchoFactory>();
    factory->run(make_listen_sockaddr("127.0.0.1:0"), 5, {}, "Server s");
    int const port = port_of(factory->fileno());
    ASSERT_NE(port, 0);
    // Compares two sources: the port the kernel reports for the socket and the one the factory
    // remembers. The factory must store the real port, not the 0 it was given, or listening again
    // would land on another port.
    EXPECT_EQ(ntohs(factory->address().in.sin_port), port);
    EXPECT_TRUE(log.contains("[factory] [WARNING] Server s: listening on 127.0.0.1:" + std::to_string(port) +
                             " (port 0: any free port)"))
        << log.text();
    factory->on_error(EINVAL);
    EXPECT_EQ(port_of(factory->fileno()), port);
    // client() connects to addr, which still names the fixture's first port, so it has to follow
    // the new factory.
    addr = factory->address();
    int c = client();
    ASSERT_TRUE(spin_until([&] { return connected == 1; }));
    ::close(c);
}

TEST_F(Listening, AddressInUseNamesTheStepAndAddress) {
    std::ostringstream text;
    // The expected text prints addr with the same operator as the message. 98 is EADDRINUSE on
    // Linux, and bind is the step that fails because the fixture's factory holds the address.
    text << "errno=98(Address already in use):bind " << addr;
    try {
        listeningSocket(addr, static_cast<socklen_t>(addr.size()), 5);
        FAIL();
    } catch (OSError const& e) {
        EXPECT_EQ(e.what(), text.str());
        EXPECT_EQ(e.m_errno, EADDRINUSE);
    }
}

TEST_F(Listening, AFactoryThatCannotListenNamesItselfTheAddressAndTheReason) {
    auto second = boost::make_shared<SimpleGenericFactory<Echo>>();
    try {
        // Through run() the failure arrives as a ListenError that starts with the owner's name and
        // gives the reason in words; the errno is still there in m_errno for callers that decide
        // by it.
        second->run(addr, 5, {}, "srv");
        FAIL();
    } catch (ListenError const& e) {
        std::ostringstream text;
        text << "srv: cannot listen on " << addr << ": Address already in use";
        EXPECT_EQ(e.what(), text.str());
        EXPECT_EQ(e.m_errno, EADDRINUSE);
    }
}

class LocalListening : public ::testing::Test {
protected:
    void SetUp() override { reactor::get(); }
    // Must stay declared before path, whose initializer calls it: members are built in the order
    // of declaration.
    TempDir dir;
    std::string path = dir.file("s.sock");
};

TEST_F(LocalListening, StaleSocketFileIsReplacedButLiveOnesAndOtherFilesAreNot) {
    {
        SockAddr a = make_sockaddr(path);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file and closing does not remove it, so the path is taken
        // although nobody listens there. The factory below must replace such a file.
        ASSERT_EQ(::bind(s, a, static_cast<socklen_t>(a.size())), 0);
        ::close(s);  // leaves the file behind
    }
    LogCapture log;
    logger::adjust_category("factory", logger::INFO);
    auto f = boost::make_shared<SimpleGenericFactory<Echo>>();
    f->run(make_sockaddr("unix:" + path), 5);

    auto second = boost::make_shared<SimpleGenericFactory<Echo>>();
    // Now a live listener owns the path, so the attempt must fail and leave the file in place. The
    // client below still reaches the first factory through it.
    EXPECT_THROW(second->run(make_sockaddr(path), 5), OSError);

    SockAddr a = make_sockaddr(path);
    int c = client_to(a, static_cast<socklen_t>(a.size()));
    ASSERT_EQ(::write(c, "local", 5), 5);
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        client_read(c, got);
        return got == "local";
    }));
    auto text = log.text();
    EXPECT_NE(text.find("accepted socket="), std::string::npos);
    EXPECT_NE(text.find(" addr=" + path), std::string::npos) << text;
    // The client's local socket is not bound to any path, so the line must leave out the peer.
    EXPECT_EQ(text.find(" peer="), std::string::npos) << text;
    ::close(c);
    f->kill();
    logger::adjust_category("factory", logger::WARNING);

    std::string plain = dir.file("plain");
    std::ofstream(plain) << "data";
    auto third = boost::make_shared<SimpleGenericFactory<Echo>>();
    // An ordinary file at the path is not a leftover socket: listening must fail, and the file
    // must keep its content.
    EXPECT_THROW(third->run(make_sockaddr(plain), 5), OSError);
    EXPECT_EQ(utility::test::read_file(plain), "data");
}

// Records the order of its hooks for outgoing connections.
struct Outgoing : Protocol {
    void on_connect() override {
        events.push_back("connect");
        send("hello");
    }
    void on_hup() override { events.push_back("hup"); }
    void on_disconnect() override { events.push_back("disconnect"); }
    void on_data_ready(char const* d, size_t n) override { received.append(d, n); }
    std::vector<std::string> events;
    std::string received;
};

TEST_F(Listening, OutgoingConnectionCompletesAndSendsQueuedBytesAfterwards) {
    auto out = boost::make_shared<Outgoing>();
    // Over TCP the connection is still under way when this returns, so the send below is queued.
    // The echo brings the stream back in the order it was sent, which makes received show that
    // order.
    connect(out, addr);
    out->send("early,");
    // Bytes queued before the connection completes go out after it, ahead of what
    // on_connect sends.
    ASSERT_TRUE(spin_until([&] { return out->received == "early,hello"; }));
    EXPECT_EQ(out->events, std::vector<std::string>{"connect"});
    out->kill();
}

TEST_F(Listening, OutgoingConnectionFromALocalAddress) {
    auto out = boost::make_shared<Outgoing>();
    connectfrom(out, addr, SockAddr("127.0.0.1", 0));
    ASSERT_TRUE(spin_until([&] { return out->received == "hello"; }));
    out->kill();
}

TEST_F(LocalListening, ConnectToALocalListenerCompletesInsideTheCall) {
    LogCapture log;
    logger::adjust_category("connect", logger::NOTICE);
    auto f = boost::make_shared<SimpleGenericFactory<Echo>>();
    f->run(make_sockaddr(path), 5);
    auto out = boost::make_shared<Outgoing>();
    connect(out, make_sockaddr(path));
    // Checked before the reactor gets a turn: connecting to a local listener finishes at once, so
    // on_connect must have run inside connect(). Only the echo needs the wait further down.
    EXPECT_EQ(out->events, std::vector<std::string>{"connect"});
    EXPECT_TRUE(log.contains("[connect] [NOTICE] connected"));
    ASSERT_TRUE(spin_until([&] { return out->received == "hello"; }));
    out->kill();
    f->kill();
    logger::adjust_category("connect", logger::WARNING);
}

TEST(Connecting, RefusedConnectionRunsTheHangUpSequence) {
    reactor::get();
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    SockAddr free_port("127.0.0.1", 0);
    // Binding to port 0 and closing again yields a port that was free a moment ago and has no
    // listener.
    ASSERT_EQ(::bind(s, free_port, static_cast<socklen_t>(free_port.size())), 0);
    SockAddr closed("127.0.0.1", static_cast<unsigned short>(port_of(s)));
    ::close(s);
    auto out = boost::make_shared<Outgoing>();
    try {
        // The refusal may come at once, as an exception from connect(), or later through the
        // reactor; both are accepted. In the later case the hang-up hook runs before the
        // disconnect hook, and on_connect does not run at all.
        connect(out, closed);
    } catch (OSError const& e) {
        EXPECT_EQ(e.m_errno, ECONNREFUSED);
        return;
    }
    ASSERT_TRUE(spin_until([&] { return out->fileno() == -1; }));
    EXPECT_EQ(out->events, (std::vector<std::string>{"hup", "disconnect"}));
}

TEST(Connecting, ConnectionDestroyedBeforeItCompletesIsForgotten) {
    reactor::get();
    auto f = boost::make_shared<SimpleGenericFactory<Echo>>();
    f->run(SockAddr("127.0.0.1", 0), 5);
    SockAddr a("127.0.0.1", static_cast<unsigned short>(port_of(f->fileno())));
    // Watches the object without keeping it alive. After kill() and the end of the block the test
    // holds no reference, so one still counted would have to belong to the reactor or the
    // connecting code.
    boost::weak_ptr<Outgoing> weak;
    {
        auto out = boost::make_shared<Outgoing>();
        weak = out;
        connect(out, a);
        out->kill();
    }
    bool later = false;
    // The 20 ms give the reactor turns in which the kernel's completion of the connect could still
    // be delivered to the object that is gone.
    reactor::set_timer([&] { later = true; }, 20);
    ASSERT_TRUE(spin_until([&] { return later; }));
    EXPECT_TRUE(weak.expired());
    f->kill();
}

}  // namespace
