// The live MPEG-TS server: qualities listed and streamed to clients over real sockets
// while the main thread drives the event loop.

#include <algorithm>
#include <mutex>

#include "live_server_helpers.hpp"
#include "tessaline/mpegts.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/except.hpp"

using namespace tessaline_test;

namespace {

// Tests compare whole streams against this head with the segments straight after it, so an extra
// header or any framing between segments would fail them.
std::string const stream_head = "HTTP/1.0 200 Ok\r\nContent-Type: video/mpegts\r\n\r\n";

// A client that sends one request and collects everything the server writes back.
class StreamClient {
public:
    StreamClient(int port, std::string const& path, int rcvbuf = 0)
        : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Set before connect, because the receive window offered to the server is settled from
        // this size while the connection is made. Zero keeps the system's default.
        if (rcvbuf != 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        // Connecting and writing the short request finish in the kernel, so both succeed before
        // the event loop has accepted the client.
        EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        std::string const request = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
        EXPECT_EQ(::write(_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }
    // Shutting the socket down first makes a read that is still blocked return, without which the
    // join could wait forever.
    ~StreamClient() {
        close();
        if (_reader.joinable())
            _reader.join();
    }

    // Reads from now on, on a thread of its own.
    StreamClient& reading() {
        // Call this once per client, since assigning over a running thread ends the process. Bytes
        // that arrived earlier wait in the kernel and are read first.
        _reader = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = ::read(_fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(_mx);
                _received.append(buf, static_cast<size_t>(n));
            }
            // Set after the last append, so whoever sees the end also finds everything in
            // received.
            _ended = true;
        });
        return *this;
    }

    // Hands out a copy made under the lock, as the reader may be appending.
    std::string received() {
        std::lock_guard lock(_mx);
        return _received;
    }
    bool ended() const { return _ended; }

    // Runs the event loop until exactly text arrived; false at the deadline.
    bool receives(std::string const& text) {
        // The text only grows, so a wrong or surplus byte that has arrived rules out any later
        // match.
        return run_loop_until([&] { return received() == text; });
    }

    void close() {
        if (_fd != -1)
            ::shutdown(_fd, SHUT_RDWR);
    }

private:
    int _fd;
    std::thread _reader;
    std::mutex _mx;
    std::string _received;
    std::atomic<bool> _ended{false};
};

// Holds the server in an optional, so that a test can choose the cap first and destroy the filter
// before its own end.
class MpegTsTest : public ::testing::Test {
protected:
    void start(size_t max_queued = tl::TsServerFilter::default_max_queued) {
        port = free_port();
        ts.emplace("127.0.0.1:" + std::to_string(port), 5, max_queued);
    }
    void TearDown() override { ts.reset(); }

    Reply get(std::string const& path, std::vector<std::string> const& args = {}) {
        return curl(scratch.path, args, "http://127.0.0.1:" + std::to_string(port) + path);
    }

    // Bundle n, with each quality's bytes.
    void send(int64_t n, std::vector<std::pair<std::string, std::string>> const& qualities) {
        std::vector<ChunkSpec> chunks;
        for (auto const& [quality, bytes] : qualities)
            chunks.push_back({quality, bytes, "", ""});
        // The first number rises by 4000 per bundle: bundle 2 gets 8000 and bundle 3 gets 12000.
        ts->feed(make_bundle(n * 4000, 4000, chunks));
    }

    ScratchDir scratch;
    int port = 0;
    std::optional<FilterHarness<tl::TsServerFilter>> ts;
};

}  // namespace

// An empty list is still a good answer, while a quality not yet seen is a 404.
TEST_F(MpegTsTest, BeforeTheFirstBundleNothingIsListedOrStreamed) {
    start();
    Reply const list = get("/stream");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "");
    EXPECT_EQ(get("/stream/hi").status, 404);
}

// A quality whose chunk has no bytes counts as carried. The names are sorted because their order
// in the list is not part of what is checked.
TEST_F(MpegTsTest, EveryQualityABundleCarriedIsListed) {
    start();
    send(1, {{"hi", "H1"}, {"lo", "L1"}, {"empty", ""}});
    settle(*ts);
    Reply const list = get("/stream");
    EXPECT_EQ(list.header("content-type"), "text/plain");
    std::vector<std::string> names;
    std::istringstream in(list.body);
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "hi", "lo"}));
    EXPECT_TRUE(list.body.ends_with("\n"));
}

// H1 was fed before the clients attached and is not sent to them. Bundle 3 lacks "hi", so H4
// follows H2 with nothing between, and a further path part after the quality changes nothing.
TEST_F(MpegTsTest, AnAttachedClientGetsEveryLaterSegmentOfItsQualityBackToBack) {
    start();
    send(1, {{"hi", "H1"}, {"lo", "L1"}});
    settle(*ts);
    StreamClient first(port, "/stream/hi");
    first.reading();
    StreamClient second(port, "/stream/hi/extra");
    second.reading();
    // Both heads must be in before bundle 2 is fed, or a client not yet attached would miss H2.
    ASSERT_TRUE(first.receives(stream_head));
    ASSERT_TRUE(second.receives(stream_head));
    send(2, {{"hi", "H2"}, {"lo", "L2"}});
    send(3, {{"lo", "L3"}});
    send(4, {{"hi", "H4"}, {"lo", "L4"}});
    EXPECT_TRUE(first.receives(stream_head + "H2H4"));
    EXPECT_TRUE(second.receives(stream_head + "H2H4"));
}

// curl sends HEAD for -I, so the first two cases are refused for their method and the others for
// their path.
TEST_F(MpegTsTest, RequestsOtherThanAStreamAreRefused) {
    start();
    send(1, {{"hi", "H1"}});
    settle(*ts);
    struct Case {
        std::vector<std::string> args;
        std::string path;
        int status;
        std::string reason;
    } const cases[] = {
        {{"-I"}, "/stream/hi", 401, "Bad request"},
        {{"-X", "POST", "-d", ""}, "/stream", 401, "Bad request"},
        {{}, "/", 404, "Not found"},
        {{}, "/other/hi", 404, "Not found"},
        {{}, "/stream/nosuch", 404, "Not found"},
        {{}, "/stream/../hi", 404, "Not found"},
    };
    for (auto const& c : cases) {
        Reply const r = get(c.path, [&] {
            auto args = c.args;
            // Without this option curl would shorten "/stream/../hi" to "/hi" before sending it,
            // and the server would not see the dots.
            args.push_back("--path-as-is");
            return args;
        }());
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.reason, c.reason) << c.path;
    }
}

TEST_F(MpegTsTest, AClientThatLeftIsNoLongerServedAndItsQualityStays) {
    start();
    send(1, {{"hi", "H1"}});
    settle(*ts);
    {
        // Leaving the block shuts this connection down before the next bundles are fed.
        StreamClient gone(port, "/stream/hi");
        gone.reading();
        ASSERT_TRUE(gone.receives(stream_head));
    }
    StreamClient staying(port, "/stream/hi");
    staying.reading();
    ASSERT_TRUE(staying.receives(stream_head));
    send(2, {{"hi", "H2"}});
    send(3, {{"hi", "H3"}});
    EXPECT_TRUE(staying.receives(stream_head + "H2H3"));
    // The quality is still listed once, though one of its clients has gone.
    EXPECT_EQ(get("/stream").body, "hi\n");
}

TEST_F(MpegTsTest, AClientThatDoesNotReadIsDroppedAtTheCap) {
    LogCapture log;
    // A cap of 256 KiB is four of the 64 KiB segments below.
    start(256 * 1024);
    send(1, {{"hi", "H1"}});
    settle(*ts);
    // The small receive buffer keeps the kernel from absorbing much for this client, so the
    // server's queue fills after fewer segments.
    StreamClient slow(port, "/stream/hi", 4096);
    StreamClient quick(port, "/stream/hi");
    quick.reading();
    ASSERT_TRUE(quick.receives(stream_head));
    std::string const segment(64 * 1024, 's');
    std::string expected = stream_head;
    int64_t n = 2;
    // One bundle at a time, the next once the reading client has it all: its queue stays
    // empty, while the one that does not read fills its own up to the cap. Bundles fed
    // faster than the loop sends would queue up for both.
    EXPECT_TRUE(run_loop_until([&] {
        if (quick.received().size() != expected.size())
            return false;
        // Looked at after the size check above, so when the loop ends the reading client holds
        // exactly the expected bytes.
        if (log.text().find("dropping slow client ") != std::string::npos)
            return true;
        send(n++, {{"hi", segment}});
        expected += segment;
        return false;
    })) << quick.received().size()
        << " of " << expected.size() << " bytes\n"
        << log.text();
    // One more bundle after the drop shows that the other client is still served; n is already the
    // next free number.
    send(n, {{"hi", segment}});
    EXPECT_TRUE(quick.receives(expected + segment)) << log.text();
    // Starts to read only now: it takes what was already under way and then meets the end of the
    // connection.
    slow.reading();
    EXPECT_TRUE(run_loop_until([&] { return slow.ended(); }));
}

TEST_F(MpegTsTest, TheListenerClosesWithTheFilter) {
    start();
    ts.reset();
    EXPECT_TRUE(run_loop_until([&] {
        // Tried again on each turn, as the listener may need the loop to finish closing; -1 means
        // that the connection was refused.
        int fd = connect_to(port);
        ::close(fd);
        return fd == -1;
    }));
}

// The first text lacks "addr". The last call fails because the module held in made already listens
// on that port, which shows that the address is taken while the module is built.
TEST(MpegTsServerFactory, NeedsAnAddressItCanListenOn) {
    EXPECT_THROW(make_module(fa::create_MpegTsServer, "listen 3\n"), tl::flowassembler::BadKey);
    int const port = free_port();
    auto const made = make_module(fa::create_MpegTsServer, "addr 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(dynamic_cast<tl::TsServerFilter*>(made.get()));
    EXPECT_THROW(make_module(fa::create_MpegTsServer, "addr 127.0.0.1:" + std::to_string(port) + "\n"),
                 utility::OSError);
}
