// Whole jobs whose monitor is sent, on one raw connection, a request whose body cannot be
// delimited and another request behind it: the first is refused and the connection
// closed, so the bytes behind it are never read as a request.
#include <signal.h>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "raw_http_helpers.hpp"

using namespace job_test;

namespace {

// What the peer wrote behind the request: answered as a request, it would be a 404.
constexpr char behind[] = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

}  // namespace

TEST(HttpFramingJob, ARequestWhoseBodyCannotBeDelimitedIsRefusedAndItsConnectionClosed) {
    struct Case {
        char const* what;
        std::string request;
        int status;
    } const cases[] = {
        {"Content-Length and Transfer-Encoding",
         "POST /module/L1/page HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"the same with bare line feeds",
         "POST /module/L1/page HTTP/1.1\nHost: a\nContent-Length: 5\nTransfer-Encoding: chunked\n\n0\r\n\r\n", 400},
        {"Content-Length values that differ",
         "POST /module/L1/page HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", 400},
        {"a coding other than chunked last",
         "POST /module/L1/page HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked twice",
         "POST /module/L1/page HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /module/L1/page HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"a coding before chunked that is not read",
         "POST /module/L1/page HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"a chunked body, with an invalid chunk size",
         "POST /module/L1/page HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 411},
    };
    TempDir dir;
    MonitoredJob m(dir, logger_job);
    auto ended = [&] { return !m.job().running(); };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(m.port());
        ASSERT_TRUE(client.send(c.request + behind));
        auto const got = client.answers(2, ended, time_bound(10s));
        ASSERT_EQ(got.size(), 1u) << m.job().err();
        EXPECT_EQ(got[0].status, c.status) << got[0].head;
        EXPECT_TRUE(client.ended());
    }
    // Each refusal names what was refused.
    EXPECT_TRUE(m.job().logged("its body cannot be delimited: both Content-Length and Transfer-Encoding"))
        << m.job().err();
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}

// A body is read whatever the method, so what it holds is never taken for a request.
TEST(HttpFramingJob, TheBodyOfAGetIsReadAsItsBody) {
    TempDir dir;
    MonitoredJob m(dir, logger_job);
    RawClient client(m.port());
    std::string const body = behind;
    ASSERT_TRUE(
        client.send("GET /module/L1/page HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body + "GET /module/L1/page HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    auto const got = client.answers(
        3, [&] { return !m.job().running(); }, time_bound(10s));
    ASSERT_EQ(got.size(), 2u) << m.job().err();
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[1].status, 200);
    EXPECT_TRUE(client.ended());
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}
