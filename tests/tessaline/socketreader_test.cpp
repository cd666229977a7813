/*
 * Runs a socket reader against scripted TCP peers on the loopback address, and against a pipe put
 * in the place of standard input, and checks what it emits. A test starts its peer first, because
 * the reader needs the peer's address, and takes hold of the log before the reader exists, so that
 * lines from its opening are caught. The harness then turns the event loop until an ending message
 * comes out, StopAll by default or Stop for a reader kept alive, and the test compares what was
 * gathered up to then.
 */
#include <fcntl.h>

#include <chrono>
#include <random>
#include <thread>

#include "inputs_helpers.hpp"
#include "tessaline/socketreader.hpp"

namespace {

using namespace tessaline_test;
using tl::SocketReader;

std::string random_bytes(size_t n) {
    // The fixed seed gives the same bytes on every run, so a failed comparison can be repeated.
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A port on 127.0.0.1 that nothing listens on any more.
uint16_t closed_port() {
    ScriptedPeer peer([](int, std::string const&) {});
    return peer.port();
}

struct Reader {
    // bind comes last here but goes second into the harness. Address, bind and request are all
    // strings, so a swap would compile unnoticed.
    Reader(std::string address, std::string request = "", int timeout = 5, bool alive = false, std::string bind = "")
        : h(std::move(address), std::move(bind), std::move(request), timeout, alive) {
        h.filter->set_name("reader");
    }

    // Runs the event loop until the reader ended its connection.
    std::vector<MessagePtr> until(std::function<bool(std::vector<MessagePtr> const&)> done) {
        // A loop that gives up is recorded as a failure but does not throw: the caller still gets
        // the messages emitted so far.
        EXPECT_TRUE(run_loop_until([&] { return done(h.emitted.messages()); }));
        return h.emitted.messages();
    }
    std::vector<MessagePtr> until_stopall() {
        return until([](auto const& m) { return count_of<cmd::StopAll>(m) > 0; });
    }

    SourceHarness<SocketReader> h;
};

TEST(SocketReader, CopiesTheBodyOfAnHttpAnswer) {
    std::string const body = random_bytes(50000);
    ScriptedPeer peer([&](int fd, std::string const&) {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    std::string const url = "http://" + peer.address() + "/media/file.bin";
    Reader r(url);
    auto const msgs = r.until_stopall();
    EXPECT_EQ(joined_data(msgs), body);
    // The request line carries the whole URL, not just its path.
    EXPECT_EQ(peer.first_request(), "GET " + url + " HTTP/1.1\r\nHost: " + peer.address() + "\r\n\r\n");
    EXPECT_EQ(count_of<cmd::Stop>(msgs), 0u);
}

TEST(SocketReader, HeaderBytesPastTheFirstBlockAreNotData) {
    // The blank line that ends the header is split between the second and third write, and BODY
    // arrives in the same write as its end. The pauses keep the writes apart, so the search for
    // the end must carry over from block to block.
    ScriptedPeer peer([](int fd, std::string const&) {
        write_all(fd, "HTTP/1.0 200 OK\r\nX-Long: ");
        pause_ms(100);
        write_all(fd, "abc\r");
        pause_ms(100);
        write_all(fd, "\n\r\nBODY");
        pause_ms(100);
        write_all(fd, "MORE");
    });
    Reader r("http://" + peer.address() + "/x");
    EXPECT_EQ(joined_data(r.until_stopall()), "BODYMORE");
}

TEST(SocketReader, AnAnswerOtherThan200GivesNoData) {
    ScriptedPeer peer([](int fd, std::string const&) { write_all(fd, "HTTP/1.1 404 Not Found\r\n\r\nnot here"); });
    Reader r("http://" + peer.address() + "/x");
    auto const msgs = r.until_stopall();
    EXPECT_EQ(count_of<cmd::DumbData>(msgs), 0u);
}

TEST(SocketReader, PlainAddressSendsTheRequestOnlyWhenThereIsOneAndNoBind) {
    struct Case {
        std::string request;
        std::string bind;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{{"/feed", "", "GET /feed HTTP/1.1\r\nHost: "},
                                           {"", "", ""},
                                           {"/feed", "127.0.0.1:" + std::to_string(closed_port()), ""}}) {
        ScriptedPeer peer([](int fd, std::string const&) { write_all(fd, "HTTP/1.1 200 OK\r\n\r\nraw"); });
        Reader r(peer.address(), c.request, 5, false, c.bind);
        auto const msgs = r.until_stopall();
        EXPECT_EQ(joined_data(msgs), "HTTP/1.1 200 OK\r\n\r\nraw");
        if (c.expected.empty())
            EXPECT_EQ(peer.first_request(), "");
        else
            EXPECT_EQ(peer.first_request(), c.expected + peer.address() + "\r\n\r\n");
    }
}

TEST(SocketReader, ASilentPeerEndsAfterTheTimeout) {
    // Longer than the reader's timeout of 1 s, so the end comes from the timeout and not from the
    // peer closing.
    ScriptedPeer peer([](int, std::string const&) { pause_ms(3000); });
    LogCapture log;
    utility::logger::adjust_category("socketreader", utility::logger::INFO);
    Reader r(peer.address(), "", 1);
    auto const begun = std::chrono::steady_clock::now();
    r.until_stopall();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
    EXPECT_TRUE(log.contains("Disconnect"));
}

TEST(SocketReader, StaysAliveThroughARefusedConnection) {
    LogCapture log;
    utility::logger::adjust_category("socketreader", utility::logger::INFO);
    Reader r("127.0.0.1:" + std::to_string(closed_port()), "", 5, true);
    auto const msgs = r.until([](auto const& m) { return count_of<cmd::Stop>(m) > 0; });
    EXPECT_EQ(count_of<cmd::StopAll>(msgs), 0u);
    // The channel's name is fixed: it is not the name "reader" given to the filter.
    EXPECT_EQ(of_type<cmd::Stop>(msgs)[0]->channel()->name(), "SocketReader");
    EXPECT_TRUE(log.contains("Try reopen"));
}

TEST(SocketReader, ABadAddressIsLoggedAndEndsAtTheTimeout) {
    LogCapture log;
    // Names under .invalid are reserved and do not resolve. The failure is logged rather than
    // thrown, and StopAll still follows.
    Reader r("tcp:no.such.host.invalid:1", "", 1);
    r.until_stopall();
    EXPECT_TRUE(log.contains("Socket exception: "));
}

// Standard input replaced by a pipe while the reader attaches to it.
class PipeOnStdin {
public:
    PipeOnStdin() {
        EXPECT_EQ(::pipe2(_fds, O_CLOEXEC), 0);
        // The real standard input is saved before dup2 overwrites descriptor 0; the destructor
        // puts it back.
        _saved = ::dup(0);
        ::dup2(_fds[0], 0);
    }
    ~PipeOnStdin() {
        ::dup2(_saved, 0);
        ::close(_saved);
        ::close(_fds[0]);
        if (_fds[1] >= 0)
            ::close(_fds[1]);
    }
    void write(std::string const& bytes) { write_all(_fds[1], bytes); }
    void close_writer() {
        ::close(_fds[1]);
        // Marks the write end as closed, so that the destructor does not close a number that may
        // belong to another file by then.
        _fds[1] = -1;
    }

private:
    int _fds[2];
    int _saved;
};

TEST(SocketReader, ReadsStandardInputOnce) {
    for (bool alive : {false, true}) {
        // Declared before the reader, so descriptor 0 is the pipe when the reader opens it and is
        // restored after the reader is gone.
        PipeOnStdin in;
        Reader r("", "", 0, alive);
        in.write("from stdin");
        in.close_writer();
        auto const msgs = r.until([](auto const& m) { return count_of<cmd::StopAll>(m) + count_of<cmd::Stop>(m) > 0; });
        EXPECT_EQ(joined_data(msgs), "from stdin");
        EXPECT_EQ(count_of<cmd::Stop>(msgs), alive ? 1u : 0u);
        EXPECT_EQ(count_of<cmd::StopAll>(msgs), alive ? 0u : 1u);
    }
}

}  // namespace
