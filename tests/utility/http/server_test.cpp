/*
 * Drives a running HTTP server with raw bytes and compares the bytes that come back, along with
 * what the handlers noted in the Journal and what was logged. HttpServer and LimitedServer tests
 * talk over TCP: the client function runs on its own thread under with_client, and its captured
 * results are checked after that returns. FedServer tests push chunks in through fed.server->feed
 * and collect answers with fed.read. WindingDown tests stop the event loop for good, so each case
 * runs in a child process whose exit status is the verdict. The Journal is shared by the tests, so
 * fixtures whose tests read it clear it first.
 */
#include "utility/http/server.hpp"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <cstdio>
#include <string>

#include "httptest.hpp"

namespace utility::http::test {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// The full answer to /ok on a connection that stays open. Tests compare it byte for byte, so the
// order of the header lines matters too.
const char* const ok_http11 =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n"
    "Connection: Keep-Alive\r\n\r\nOK";

class HttpServer : public testing::Test {
protected:
    void SetUp() override {
        // Entries left by an earlier test would upset the counts and indexes that the tests check.
        Journal::get().clear();
        port = listen_local();
    }

    uint16_t port = 0;
};

TEST_F(HttpServer, PipelinedGetsAreAnsweredInOrderAndKeptAlive) {
    std::string text;
    bool open = false;
    with_client([&] {
        Client c(port);
        c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b?x=1 HTTP/1.1\r\n\r\n");
        // The connection stays open, so there is no end of input to wait for; the client counts
        // answers instead. The third request is sent only after two answers, and so arrives on a
        // connection that has already gone quiet once.
        c.read_until(has_answers(2));
        c.send("GET /c HTTP/1.1\r\n\r\n");
        text = c.read_until(has_answers(3));
        open = !c.eof();
    });
    const auto got = answers(text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].body, "GET /a");
    EXPECT_EQ(got[1].body, "GET /b");
    EXPECT_EQ(got[2].body, "GET /c");
    for (const auto& a : got)
        EXPECT_NE(a.head.find("\r\nConnection: Keep-Alive"), std::string::npos) << a.head;
    EXPECT_TRUE(open);
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, std::vector<std::string>{"a"});
    // The handler's body shows only the path, so the query has to be checked through the Journal.
    EXPECT_EQ(seen[1].args, (Args{{"x", "1"}}));
}

// On TCP the header of an item body waits in the socket for the body's bytes; pipelined
// answers around it, and a HEAD answer without the body, still arrive whole and in order.
TEST_F(HttpServer, ItemBodiesLeaveWithTheirHeadersBetweenPipelinedAnswers) {
    const std::string items = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string expected = items + "0123456789" + ok_http11 + items + items + "0123456789";
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("GET /items HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\nHEAD /items HTTP/1.1\r\n\r\n");
        // Waits for everything but the last answer, which is one header and 10 body bytes. The
        // HEAD answer announces 10 bytes that never come, so the test goes by the total size. Only
        // then is the last request sent, to show that the connection is still in step after a
        // HEAD.
        c.read_until([&](const std::string& t) { return t.size() >= expected.size() - items.size() - 10; });
        c.send("GET /items HTTP/1.1\r\n\r\n");
        text = c.read_until([&](const std::string& t) { return t.size() >= expected.size(); });
    });
    EXPECT_EQ(text, expected);
}

// Every connection sends without Nagle's delay: a file answer's last packet would
// otherwise wait behind its header's for the player's delayed acknowledgement.
TEST_F(HttpServer, AnswersLeaveWithoutNagleDelay) {
    with_client([&] {
        Client c(port);
        c.send("GET /ok HTTP/1.1\r\n\r\n");
        c.read_until(has_answers(1));
    });
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].nodelay);
}

TEST_F(HttpServer, UnsupportedVersionIs505AndLogsNoHeaderLine) {
    utility::test::LogCapture log;
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("GET / HTTP/2.0\r\nAuthorization: Basic c2VjcmV0\r\n\r\n");
        text = c.read_to_eof();
    });
    EXPECT_EQ(text, "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: 0\r\n\r\n");
    // The parser's own message would quote the whole rest of the input; the log line has to stop
    // at the end of the request line, or the Authorization header behind it would be logged.
    EXPECT_TRUE(has_line(log.text(), {"[http] [WARNING] ", " Bad request '2.0'"}));
    EXPECT_EQ(log.text().find("c2Vj"), std::string::npos);
}

TEST_F(HttpServer, Http10WithoutKeepAliveIsAnsweredAndClosed) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("GET /ok HTTP/1.0\r\n\r\n");
        // Reading to the end returns only when the server closes, so this line also proves the
        // close. The answer still names HTTP/1.1 although the request was 1.0.
        text = c.read_to_eof();
    });
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nOK");
}

TEST_F(HttpServer, Http10WithKeepAliveStaysOpen) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("GET /ok HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        c.read_until(has_answers(1));
        // The second request spells the value in lower case: it is matched without regard to case,
        // and the answer keeps the server's own spelling.
        c.send("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        text = c.read_until(has_answers(2));
    });
    EXPECT_EQ(text, std::string(ok_http11) + ok_http11);
}

TEST_F(HttpServer, HeadCarriesTheLengthButNoBody) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("HEAD /ok HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n");
        // Two answers of the same length, less the two bytes of "OK" that the HEAD answer leaves
        // out.
        text = c.read_until([](const std::string& t) { return t.size() >= 2 * std::string(ok_http11).size() - 2; });
    });
    EXPECT_EQ(text, std::string(ok_http11, std::string(ok_http11).size() - 2) + ok_http11);
}

TEST_F(HttpServer, PathElementsAndArgumentsAreDecoded) {
    with_client([&] {
        Client c(port);
        c.send("GET /p%20q/r?a=b+c&a=%41%4a HTTP/1.1\r\nHost: example\r\n\r\n");
        c.read_until(has_answers(1));
    });
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, (std::vector<std::string>{"p q", "r"}));
    // In a query, + becomes a space and %41%4a becomes AJ. A name given twice stays twice, in the
    // order sent, and a lookup by name finds the first.
    EXPECT_EQ(seen[0].args, (Args{{"a", "b c"}, {"a", "AJ"}}));
    EXPECT_EQ(seen[0].arg_a, std::string("b c"));
    EXPECT_EQ(seen[0].host, "example");
}

TEST_F(HttpServer, PostBodyArrivesWholeInPieces) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
        // Holds back the rest until the server has passed on the first four bytes. Sent at once,
        // both parts could arrive together and make a single piece.
        wait_for([] { return Journal::get().pieces() == 1; });
        c.send("456789");
        text = c.read_until(has_answers(1));
    });
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].post, "0123456789");
    // Each piece carries its offset, its size and the bytes still to come: 4 of 10 leave 6, and
    // the next 6 from offset 4 leave none.
    EXPECT_EQ(seen[0].pieces, (std::vector<Piece>{{0, 4, 6}, {4, 6, 0}}));
    EXPECT_EQ(answers(text).at(0).body, "POST /echo");
}

TEST_F(HttpServer, PostFromCurl) {
    std::string out;
    with_client([&] {
        // With --data-binary curl sends a POST that carries a Content-Length. The time limit keeps
        // a server that does not answer from hanging the test.
        const std::string cmd =
            "curl -s --max-time 10 --data-binary 0123456789 http://127.0.0.1:" + std::to_string(port) + "/form";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    });
    EXPECT_EQ(out, "POST /form");
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].post, "0123456789");
}

TEST_F(HttpServer, PipelinedPostsKeepTheirOwnBodies) {
    with_client([&] {
        Client c(port);
        // The second request begins directly behind "abc", with no line end between them, so only
        // the Content-Length tells where it starts.
        c.send("POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy");
        c.read_until(has_answers(2));
    });
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].post, "abc");
    EXPECT_EQ(seen[1].post, "xy");
}

// A body is delimited by its Content-Length whatever the method: what it holds is never
// taken for a request.
TEST_F(HttpServer, TheBodyOfAGetIsNotReadAsARequest) {
    with_client([&] {
        Client c(port);
        // The body is the 19 bytes of a well-formed request: 15 for its request line and 4 for the
        // line ends. Taken for a request, it would bring a third answer and a Journal entry for
        // /2.
        c.send("GET /1 HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n");
        c.read_until(has_answers(2));
    });
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, std::vector<std::string>{"1"});
    EXPECT_EQ(seen[0].post, "GET /2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(seen[1].path, std::vector<std::string>{"3"});
}

struct Refused {
    std::string request;
    std::string status_line;
};

// Takes its parameter through WithParamInterface because HttpServer is already a testing::Test;
// TestWithParam would bring in that base a second time.
class HttpServerRefuses : public HttpServer, public testing::WithParamInterface<Refused> {};

TEST_P(HttpServerRefuses, AnswersAndCloses) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send(GetParam().request);
        // Returns only if the server closes the connection after its refusal.
        text = c.read_to_eof();
    });
    EXPECT_EQ(text.substr(0, text.find("\r\n")), GetParam().status_line);
    // Some rows carry a further request behind the refused one. Exactly one answer and an empty
    // Journal show that it was neither answered nor passed to a handler.
    EXPECT_EQ(answers(text).size(), 1u);
    EXPECT_TRUE(Journal::get().seen().empty());
}

// A body of unknown length gets 411, and so does plain chunked coding in HTTP/1.1. Contradictory
// framing gets 400: two lengths, a length beside chunked, chunked in HTTP/1.0, or a last coding
// other than chunked. In "gzip, chunked" the framing is valid but the coding is not supported,
// hence 501. The length 16777217 is one byte above 16 MiB, and the 70000 byte header line exceeds
// the limit for the head.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpServerRefuses,
    testing::Values(
        Refused{"POST /x HTTP/1.1\r\n\r\nabc", "HTTP/1.1 411 Length Required"},
        Refused{"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                "HTTP/1.1 411 Length Required"},
        Refused{"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /y "
                "HTTP/1.1\r\n\r\n",
                "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /y HTTP/1.1\r\n\r\n",
                "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked;a=1\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                "HTTP/1.1 501 Not Implemented"},
        Refused{"GET /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", "HTTP/1.1 413 Too long"},
        Refused{"GET /x HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large"},
        Refused{"GET /x HTTP/1.1\r\nX : y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{" GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"\x16\x03\x01 garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"GET /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        Refused{"GET /x HTTP/9.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        Refused{"GET /x HTTP/1.2\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        Refused{"BREW /x HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented"}));

TEST_F(HttpServer, HandlerErrorsAreAnsweredAndClose) {
    utility::test::LogCapture log;
    std::string failed, missing;
    with_client([&] {
        Client a(port);
        a.send("GET /throw HTTP/1.1\r\n\r\n");
        // The exception must cost only its own connection: the second client connects afterwards
        // and is still served.
        failed = a.read_to_eof();
        Client b(port);
        b.send("GET /missing HTTP/1.1\r\n\r\n");
        missing = b.read_to_eof();
    });
    EXPECT_EQ(failed, "HTTP/1.1 500 General error\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(missing, "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_TRUE(has_line(log.text(), {"[http] [ERROR] ", " handler failed"}));
}

// One write holding a thousand requests: every answer, in order, on the open connection.
TEST_F(HttpServer, AThousandPipelinedRequestsAreAnsweredInOrder) {
    constexpr size_t n = 1000;
    std::string requests;
    for (size_t i = 0; i < n; ++i)
        requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string text;
    bool open = false;
    with_client([&] {
        Client c(port);
        c.send(requests);
        text = c.read_until(has_answers(n));
        // Still open after the last answer, so a large batch does not use up the connection.
        open = !c.eof();
    });
    const auto got = answers(text);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i].body, "GET /r" + std::to_string(i)) << i;
    EXPECT_TRUE(open);
}

// A client may end its sending right after its requests: each is still answered, an
// answer given later among them, before the connection closes.
TEST_F(HttpServer, RequestsBeforeTheClientsEndOfInputAreAllAnswered) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("GET /later HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
        // Closes only the sending half; the client can still receive. The server therefore must
        // not treat the end of input as the end of the connection while answers are outstanding.
        c.shutdown_write();
        text = c.read_to_eof();
    });
    const auto got = answers(text);
    ASSERT_EQ(got.size(), 3u) << text;
    EXPECT_EQ(got[0].body, "OK");
    EXPECT_EQ(got[1].body, "GET /a");
    EXPECT_EQ(got[2].body, "GET /b");
}

TEST_F(HttpServer, LaterAnswerKeepsPipelineOrder) {
    std::string text;
    with_client([&] {
        Client c(port);
        c.send("GET /later HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
        // The second request is ready to be answered long before the first, but its answer may not
        // overtake, because HTTP/1.1 matches pipelined answers to requests by order alone.
        text = c.read_until(has_answers(2));
    });
    const auto got = answers(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "OK");
    EXPECT_EQ(got[1].body, "GET /x");
}

// Connections of a server whose idle limit is 300 ms and whose head deadline is 600 ms,
// and of one with the same deadline and the server's own idle limit: the tests of the
// deadline and the linger talk through pauses that a loaded machine may stretch past
// 300 ms.
class LimitedServer : public testing::Test {
protected:
    void SetUp() override {
        // The first argument is the idle limit and the second the head deadline, both in
        // milliseconds; a zero leaves the server's own limit in place.
        port = listen_local(300, 600);
        patient_port = listen_local(0, 600);
    }

    // Runs client on its own thread; the time from its start until it returns.
    static std::chrono::milliseconds timed(const std::function<void()>& client) {
        // The steady clock is used because a change of the system time must not alter the measured
        // span.
        const auto start = std::chrono::steady_clock::now();
        with_client(client);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    uint16_t port = 0;
    uint16_t patient_port = 0;
};

TEST_F(LimitedServer, IdleConnectionsCloseAfterTheLimit) {
    std::string silent, kept;
    const auto elapsed = timed([&] {
        // One connection never sends anything and the other has been answered once; the limit has
        // to close both, and neither may receive an error answer for it.
        Client quiet(port);
        Client answered(port);
        answered.send("GET /ok HTTP/1.1\r\n\r\n");
        kept = answered.read_to_eof();
        silent = quiet.read_to_eof();
    });
    EXPECT_EQ(silent, "");
    EXPECT_EQ(kept, ok_http11);
    // The lower bound lies a little under the 300 ms limit to leave room for timer tolerance; the
    // upper one is wide enough for a loaded machine.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(LimitedServer, AwaitingAnAnswerIsNotIdleness) {
    std::string text;
    with_client([&] {
        Client c(port);
        // 700 ms is longer than both the idle limit and the head deadline, so neither may run
        // while a handler still owes its answer.
        c.send("GET /later?ms=700 HTTP/1.1\r\n\r\n");
        text = c.read_until(has_answers(1));
    });
    EXPECT_EQ(text, ok_http11);
}

TEST_F(LimitedServer, SlowRequestHeadIsAnswered408AndClosed) {
    utility::test::LogCapture log;
    std::string text;
    const auto elapsed = timed([&] {
        Client c(patient_port);
        // The head is 121 bytes long and never gets its blank line. At 100 ms a byte, sending it
        // all would take about 12 seconds, far beyond the deadline of 600 ms.
        const std::string head = "GET /ok HTTP/1.1\r\nX: " + std::string(100, 'a');
        // One byte every 100 ms: never idle, never complete.
        for (char byte : head) {
            c.send(std::string_view(&byte, 1));
            // Serves as the pause between two bytes and as the check for an answer. Once one has
            // begun the client stops sending, since the server is about to close.
            if (!c.read_until([](const std::string& t) { return !t.empty(); }, 100ms).empty())
                break;
        }
        text = c.read_to_eof();
    });
    EXPECT_EQ(text, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(has_line(log.text(), {"[http] [WARNING] ", "request head not complete within 600 ms"}));
}

TEST_F(LimitedServer, PeerThatKeepsItsSideOpenAfterTheLastAnswerIsDropped) {
    bool dropped = false;
    const auto elapsed = timed([&] {
        Client c(patient_port);
        // HTTP/1.0 without keep-alive makes the server close after this answer, while the client
        // keeps its own side open.
        c.send("GET /ok HTTP/1.0\r\n\r\n");
        c.read_to_eof();
        // Bytes after the answer keep the connection active; the server drops it anyway
        // and the next write meets a reset.
        dropped = wait_for(
            [&] {
                std::this_thread::sleep_for(50ms);
                // MSG_NOSIGNAL turns the write to a dropped connection into an error return;
                // otherwise SIGPIPE would end the whole test process.
                return ::send(c.fileno(), "x", 1, MSG_NOSIGNAL) == -1;
            },
            10s);
    });
    EXPECT_TRUE(dropped);
    // The server has to grant the peer the full linger time before it drops the connection, so an
    // immediate drop fails here.
    EXPECT_GE(elapsed, std::chrono::milliseconds(Server::close_linger_ms));
}

// The tests below feed the server chunk by chunk through a socket pair, so that the
// way bytes arrive is exactly as the test says.
class FedServer : public testing::Test {
protected:
    void SetUp() override { Journal::get().clear(); }
    Fed fed;
};

TEST_F(FedServer, HeaderBlockOneByteAtATime) {
    const std::string request = "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n";
    // Each byte arrives as a chunk of its own, so every line end and the blank line are split
    // between calls.
    for (char c : request)
        fed.server->feed(std::string_view(&c, 1));
    EXPECT_EQ(fed.read(1), ok_http11);
}

TEST_F(FedServer, BytesAfterTheBlankLineStartTheNextRequest) {
    // The first chunk ends inside the URL of the second request. What follows the blank line must
    // be kept and joined with the next chunk.
    fed.server->feed("GET /ok HTTP/1.1\r\n\r\nGET /o");
    fed.server->feed("k HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fed.read(2), std::string(ok_http11) + ok_http11);
}

TEST_F(FedServer, HeldInputIsBoundedWhileAnAnswerIsPending) {
    // The second request pads itself to exactly 8192 bytes.
    const std::string start = "GET /ok HTTP/1.1\r\nX: ";
    // The start takes 21 bytes and the closing line ends 4, which leaves 8167 letters to reach
    // 8192.
    const std::string next = start + std::string(8192 - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(next.size(), 8192u);
    // While /later is pending, 8000 bytes are held, and the next call brings the remaining 192.
    // That is exactly the bound and still accepted.
    fed.server->feed("GET /later HTTP/1.1\r\n\r\n" + next.substr(0, 8000));
    fed.server->feed(next.substr(8000));
    EXPECT_EQ(fed.read(2), std::string(ok_http11) + ok_http11);

    Fed over;
    over.server->feed("GET /later HTTP/1.1\r\n\r\n" + std::string(8000, 'a'));
    // 8000 and 193 make 8193, one byte too many. The refusal then comes first on the connection,
    // in place of the pending answer, and the connection closes.
    over.server->feed(std::string(193, 'a'));
    EXPECT_EQ(over.read(1), "HTTP/1.1 413 Too long\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_TRUE(over.closed());
}

// A handler answers while it holds a lock; the next request's handler, which takes the
// same lock, runs only after the first has let it go.
TEST_F(FedServer, NextRequestIsTakenUpAfterTheAnswerBeforeItLeftItsHandler) {
    fed.server->feed("GET /locked HTTP/1.1\r\n\r\nGET /locked HTTP/1.1\r\n\r\n");
    const auto got = answers(fed.read(2));
    ASSERT_EQ(got.size(), 2u);
    for (const auto& a : got)
        EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive");
}

// Requests sent without reading the answers are taken up only while the unsent output
// is under its cap, so it cannot grow with the number of requests.
TEST_F(FedServer, UnreadAnswersHoldBackTheNextRequests) {
    constexpr size_t n = 200;
    std::string requests;
    for (size_t i = 0; i < n; ++i)
        requests += "GET /big HTTP/1.1\r\n\r\n";
    // 200 requests of 21 bytes make 4200. Above 8192 the bound on held input would refuse them,
    // and the test would no longer reach the cap on output.
    ASSERT_LE(requests.size(), 8192u);
    fed.server->feed(requests);
    const auto got = answers(fed.read(n));
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().body, std::string(TestServer::big_body, 'b'));
    const auto seen = Journal::get().seen();
    ASSERT_EQ(seen.size(), n);
    // Each handler noted how much output was waiting when it ran, so this checks the cap at the
    // moment every request was taken up.
    for (const auto& s : seen)
        ASSERT_LE(s.queued, Server::max_unsent_output);
}

// When the handler has set Connection itself, the server adds none of its own. The name is
// compared as spelled: with a lower case "connection" the server's header is added as well.
TEST_F(FedServer, ConnectionHeaderOfTheHandler) {
    fed.server->feed("GET /conn HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fed.read(1), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Fed lower;
    lower.server->feed("GET /lconn HTTP/1.1\r\n\r\n");
    EXPECT_EQ(lower.read(1),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nconnection: close\r\nConnection: Keep-Alive\r\n\r\n");
}

// Covers a body of plain bytes and one of items on the same connection. The HEAD answer states the
// length of 10 and is followed directly by the next status line.
TEST_F(FedServer, BodiesOfBytesAndItems) {
    fed.server->feed(
        "GET /mixed HTTP/1.1\r\n\r\nGET /items HTTP/1.1\r\n\r\nHEAD /items HTTP/1.1\r\n\r\n"
        "GET /local HTTP/1.1\r\n\r\n");
    const std::string text = fed.read(4);
    EXPECT_EQ(text,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nbytes"
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: Keep-Alive\r\n\r\n0123456789"
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: Keep-Alive\r\n\r\n" +
                  std::string(ok_http11));
}

TEST_F(FedServer, LineEndAfterTheBlankLineIsABadRequest) {
    fed.server->feed("GET /ok HTTP/1.1\r\n\r\n\r\n");
    // The 400 is the first and only answer: the extra line end arrives together with the request
    // and spoils it before /ok is answered.
    EXPECT_EQ(fed.read(1), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_TRUE(fed.closed());
}

// The decoded argument holds a carriage return and two line feeds, and the handler echoes it in a
// header. Each of them becomes one space, hence two spaces before Set-Cookie and one at the end;
// left in place they would start a header line chosen by the client.
TEST_F(FedServer, LineEndsInAHeaderValueAddNoLine) {
    fed.server->feed("GET /header?a=x%0d%0aSet-Cookie:%20y%0a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fed.read(1),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Echo: x  Set-Cookie: y \r\n"
              "Connection: Keep-Alive\r\n\r\n");
}

TEST_F(FedServer, ErrorAnswerCarriesNothingOfThePreviousAnswer) {
    fed.server->feed("GET /ok HTTP/1.1\r\n\r\nGET / HTTP/2.0\r\n\r\n");
    // The second answer has no Content-Type and no Connection line, both of which the first had
    // set on the same connection.
    EXPECT_EQ(fed.read(2),
              std::string(ok_http11) + "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: 0\r\n\r\n");
}

// A request cut off by the end of input gets no error answer and reaches no handler; the
// connection just closes.
TEST_F(FedServer, EndOfInputInsideTheHeaderKillsWithoutAnswer) {
    fed.server->feed("GET /ok HTT");
    fed.peer_shutdown();
    EXPECT_TRUE(fed.closed());
    EXPECT_EQ(fed.read(1), "");
    EXPECT_TRUE(Journal::get().seen().empty());
}

TEST_F(FedServer, AccessLogLevels) {
    utility::test::LogCapture log;
    // Successes are logged at INFO, so the category has to be opened that far for the lines to
    // appear.
    logger::adjust_category("http", logger::INFO);
    fed.server->feed(
        "GET /ok HTTP/1.1\r\n\r\nGET /partial HTTP/1.1\r\n\r\nGET /routine HTTP/1.1\r\n\r\n"
        "GET /routine?then=fault HTTP/1.1\r\n\r\nGET /missing?q=1 HTTP/1.1\r\n\r\n");
    fed.read(5);
    // The level belongs to the logger and not to this test, so it is put back before the next test
    // runs.
    logger::adjust_category("http", logger::WARNING);
    const std::string text = log.text();
    // After the status come the method, the URL with its query, the bytes of the body and the time
    // taken; the 2 is the length of "OK".
    EXPECT_TRUE(has_line(text, {"[http] [INFO] ", " 200 OK GET /ok 2 [", "ms]"}));
    // A ranged answer is as routine as a whole one.
    EXPECT_TRUE(has_line(text, {"[http] [INFO] ", " 206 Partial GET /partial 2 [", "ms]"}));
    EXPECT_TRUE(has_line(text, {"[http] [WARNING] ", " 404 Not found GET /missing?q=1 0 [", "ms]"}));
    // A failure the handler calls routine (not there yet) is logged as a success is; a
    // status set after the mark is judged anew.
    EXPECT_TRUE(has_line(text, {"[http] [INFO] ", " 503 Service Unavailable GET /routine 0 [", "ms]"}));
    EXPECT_TRUE(has_line(text, {"[http] [WARNING] ", " 500 Failed GET /routine?then=fault 0 [", "ms]"}));
}

// The cuts fall inside the name Authorization and inside the Cookie value, and the credential goes
// on in a folded line. Masking therefore has to work on whole headers, not on chunks as they
// arrive.
TEST_F(FedServer, CredentialsNeverReachTheLog) {
    utility::test::LogCapture log;
    logger::adjust_category("http", logger::DEBUG);
    fed.server->feed("GET /ok HTTP/1.1\r\nAuthoriz");
    fed.server->feed("ation: Basic c2VjcmV0\r\n\tbW9yZQ==\r\nCookie: s=");
    fed.server->feed("hush\r\nX: shown\r\n\r\n");
    fed.read(1);
    logger::adjust_category("http", logger::WARNING);
    const std::string text = log.text();
    EXPECT_NE(text.find("request data: "), std::string::npos);
    // Shows that the other headers are logged at this level; without it the search for secrets
    // would also pass on an empty log.
    EXPECT_NE(text.find("X: shown"), std::string::npos);
    EXPECT_NE(text.find("(Authorization: ***)"), std::string::npos);
    for (const char* secret : {"c2Vj", "bW9y", "hush"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// One exchange as the loop winds down before the process ends. The client sends request
// and reads until read_before holds (when there is one), then, once the listener has
// closed, sends after, and reads to the end unless it never reads.
struct WindDownCase {
    std::string name = {};
    std::string request = {};
    // Sent only after the port has stopped listening, so it always reaches a server that is
    // already winding down.
    std::string after = {};
    std::string expected = {};  // all the client reads
    std::function<bool(const std::string&)> read_before = {};
    bool reads = true;
    // False leaves the connection waiting in the listener's queue until the wind-down.
    bool accepted_first = true;
    // Whether the server is expected to warn that it gave up the connection; both an unexpected
    // warning and a missing one fail the case.
    bool given_up = false;
    // The loop stands still this long as it begins to wind down (a busy machine), while
    // the client goes on.
    std::chrono::milliseconds loop_stands_still{0};
};

// GoogleTest prints parameters with this operator, so a failure shows the name of the case and not
// its contents.
std::ostream& operator<<(std::ostream& os, const WindDownCase& c) {
    return os << c.name;
}

// Answers whose head is made during the wind-down announce the close, unlike ok_http11. This lets
// a case tell on which side of that moment its answer was made.
const char* const ok_close =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nOK";

// Runs the case and ends the process (winding down stops the loop for good): status 0
// when the client read what was expected, without a reset, and the server gave up the
// connection only when it should have, after the stall time.
[[noreturn]] void wind_down_beside(const WindDownCase& c) {
    utility::test::LogCapture log;
    const uint16_t port = listen_local();
    // The two flags are read while the other thread may write them and so are atomic. The text and
    // the reset mark are plain, because they are read here only after the join.
    std::atomic<bool> ready{false};
    std::atomic<bool> stopped{false};
    std::string text;
    bool reset = false;
    std::thread client([&] {
        Client k(port);
        k.send(c.request);
        if (c.read_before)
            k.read_until(c.read_before);
        ready = true;
        // The closed listener is the client's sign that the wind-down has begun.
        wait_for([&] { return !listening(port); }, 30s);
        k.send(c.after);
        if (c.reads) {
            text = k.read_to_eof(30s);
            reset = k.reset();
        } else {
            // The client must keep its connection open until the loop has ended. If it left
            // earlier, the connection would close by itself and nothing would have to be given up.
            wait_for([&] { return stopped.load(); }, 30s);
        }
    });
    // The first wait lets the loop run, so the connection is accepted and its request can be read.
    // The second only waits, which leaves the connection in the listener's queue.
    if (c.accepted_first)
        spin_until([&] { return ready.load(); });
    else
        wait_for([&] { return ready.load(); });
    const auto start = std::chrono::steady_clock::now();
    reactor::wind_down();
    // A timer without delay runs on the loop's own thread, so its sleep holds up the whole loop
    // just after the wind-down has begun.
    if (c.loop_stands_still.count() != 0)
        reactor::set_timer([&] { std::this_thread::sleep_for(c.loop_stands_still); }, 0);
    reactor::run();
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to come before the join: a client that never reads waits for this flag, and the join
    // would wait for the client.
    stopped = true;
    client.join();
    const bool given_up = has_line(log.text(), {"[winddown] [WARNING] ending: connections given up, nothing moved for ",
                                                std::to_string(reactor::wind_down_stall_ms), " ms: 1"});
    // The time is checked only when a connection was given up, and then as a lower bound: giving
    // up before the stall time would cut off a client that is merely slow.
    const bool held = text == c.expected && !reset && given_up == c.given_up &&
                      (!c.given_up || took >= std::chrono::milliseconds(reactor::wind_down_stall_ms));
    if (!held)
        std::cerr << "read " << text.size() << " bytes: " << text.substr(0, 200) << (reset ? "; reset" : "")
                  << (given_up ? "; given up" : "") << "; the loop stopped after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Leaves without running destructors of static objects or exit handlers, so the exit status
    // depends on the check alone.
    std::_Exit(held ? 0 : 1);
}

class WindingDown : public testing::TestWithParam<WindDownCase> {
protected:
    // In this style GoogleTest starts the test program anew for the child instead of just forking,
    // so the child does not inherit the state of threads it lacks.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(WindingDown, FinishesTheExchangeUnderWayAndClosesCleanly) {
    // The empty pattern matches whatever the child writes to standard error; only the exit status
    // counts.
    EXPECT_EXIT(wind_down_beside(GetParam()), testing::ExitedWithCode(0), "");
}

// True once the blank line after the header is in. As a stop for reading it leaves the client with
// an answer begun and a body still under way.
bool head_arrived(const std::string& text) {
    return text.find("\r\n\r\n") != std::string::npos;
}

// Says Keep-Alive because its head has already gone out when the wind-down begins; the
// announcement cannot be changed after that.
const std::string huge_answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(TestServer::huge_body) +
                                "\r\nConnection: Keep-Alive\r\n\r\n" + std::string(TestServer::huge_body, 'b');

// The case in which the loop stands still lasts twice the stall time, yet it expects an answer:
// time in which the loop itself did not run must not count against the client. The stream has no
// Content-Length, so for its client the close is the end of the body. In the last case the client
// reads nothing, so the huge answer cannot drain and the stall time has to end it.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, WindingDown,
    testing::Values(WindDownCase{.name = "an idle connection closes at once",
                                 .request = "GET /ok HTTP/1.1\r\n\r\n",
                                 .expected = ok_http11,
                                 .read_before = has_answers(1)},
                    WindDownCase{.name = "a request after the end is not answered and resets nothing",
                                 .request = "GET /ok HTTP/1.1\r\n\r\n",
                                 .after = "GET /ok HTTP/1.1\r\n\r\n",
                                 .expected = ok_http11,
                                 .read_before = has_answers(1)},
                    WindDownCase{.name = "a request head still arriving is answered, then the connection closes",
                                 .request = "GET /ok HTTP/1.1\r\n",
                                 .after = "\r\n",
                                 .expected = ok_close},
                    WindDownCase{.name = "a request waiting to be accepted is answered",
                                 .request = "GET /ok HTTP/1.1\r\n\r\n",
                                 .expected = ok_close,
                                 .accepted_first = false},
                    WindDownCase{.name = "an answer given later is sent whole",
                                 .request = "GET /later?ms=300 HTTP/1.1\r\n\r\n",
                                 .expected = ok_close},
                    WindDownCase{.name = "an answer the client has not read yet arrives whole",
                                 .request = "GET /huge HTTP/1.1\r\n\r\n",
                                 .expected = huge_answer,
                                 .read_before = head_arrived},
                    WindDownCase{.name = "a stream closes once what is queued is sent",
                                 .request = "GET /stream HTTP/1.1\r\n\r\n",
                                 .expected = "HTTP/1.0 200 Ok\r\n\r\nline\n"},
                    WindDownCase{.name = "a request head that arrives while the loop stands still is answered",
                                 .request = "GET /ok HTTP/1.1\r\n",
                                 .after = "\r\n",
                                 .expected = ok_close,
                                 .loop_stands_still = std::chrono::milliseconds(2 * reactor::wind_down_stall_ms)},
                    WindDownCase{.name = "a client that never reads is given up",
                                 .request = "GET /huge HTTP/1.1\r\n\r\n",
                                 .reads = false,
                                 .given_up = true}));

}  // namespace
}  // namespace utility::http::test
