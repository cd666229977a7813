/*
 * Feeds request lines to RequestParser and checks what it recognises, where it stops and how it
 * refuses. Two parameterised suites carry most of the cases: Accepted rows list the expected parts
 * of a line, Rejected rows the exact text of the exception. Each test makes a fresh parser, hands
 * it the whole text as a begin and an end pointer in one parse call, and then looks at the parts
 * or at the error. The last tests pin the returned position and what the accessors hold after
 * parse has thrown.
 */
#include "utility/http/requestparser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http = utility::http;
using utility::http::Method;
using utility::http::Proto;
using utility::http::RequestParser;

namespace {

// The line includes its own line end, so that rows can choose between a bare line feed and a
// carriage return with line feed. The two string fields hold the spelling as sent, the enum fields
// the meaning found in it.
struct Accepted {
    std::string line;
    Method method;
    std::string method_string;
    std::string url;
    Proto proto;
    std::string proto_string;
};

class RequestLineAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(RequestLineAccepted, RecognisesEveryPart) {
    const Accepted& c = GetParam();
    // A header line follows the request line to show that parse stops right behind the line feed
    // and leaves the rest to its caller.
    const std::string text = c.line + "Host: x\r\n\r\n";
    RequestParser r{};
    // The result points into text, which therefore has to outlive it. Comparing it as a C string
    // works because std::string keeps a terminating zero after its last byte.
    const char* rest = r.parse(text.data(), text.data() + text.size());
    EXPECT_EQ(std::string(rest), "Host: x\r\n\r\n");
    EXPECT_EQ(r.method(), c.method);
    EXPECT_EQ(r.method_string().str(), c.method_string);
    EXPECT_EQ(r.url().str(), c.url);
    EXPECT_EQ(r.protocol(), c.proto);
    EXPECT_EQ(r.proto_string().str(), c.proto_string);
}

// Method names match in any case but only as a whole: GE and GETX are no GET and come out as
// METHOD_ANY, with their own spelling kept in method_string. An unknown method is thus no parse
// error. Runs of spaces between the parts count as one separator, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLineAccepted,
    testing::Values(
        Accepted{"get /a HTTP/1.0\n", http::METHOD_GET, "get", "/a", http::HTTP10, "HTTP/1.0"},
        Accepted{"GET /p%20q?a=b HTTP/1.1\r\n", http::METHOD_GET, "GET", "/p%20q?a=b", http::HTTP11, "HTTP/1.1"},
        Accepted{"HEAD / HTTP/0.9\r\n", http::METHOD_HEAD, "HEAD", "/", http::HTTP09, "HTTP/0.9"},
        Accepted{"BREW /pot HTTP/1.1\r\n", http::METHOD_ANY, "BREW", "/pot", http::HTTP11, "HTTP/1.1"},
        Accepted{"GETX / HTTP/1.1\r\n", http::METHOD_ANY, "GETX", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"GE / HTTP/1.1\r\n", http::METHOD_ANY, "GE", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"GET9 / HTTP/1.1\r\n", http::METHOD_ANY, "GET9", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"9GET / HTTP/1.1\r\n", http::METHOD_ANY, "9GET", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"getprop / HTTP/1.1\r\n", http::METHOD_GETPROP, "getprop", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"PropPatch / HTTP/1.1\r\n", http::METHOD_PROPPATCH, "PropPatch", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"PROPFIND / HTTP/1.1\r\n", http::METHOD_PROPFIND, "PROPFIND", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"unlink / HTTP/1.1\r\n", http::METHOD_UNLINK, "unlink", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"UNLOCK / HTTP/1.1\r\n", http::METHOD_UNLOCK, "UNLOCK", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"LINK / HTTP/1.1\r\n", http::METHOD_LINK, "LINK", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"lock / HTTP/1.1\r\n", http::METHOD_LOCK, "lock", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"COPY / HTTP/1.1\r\n", http::METHOD_COPY, "COPY", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"CONNECT h:1 HTTP/1.1\r\n", http::METHOD_CONNECT, "CONNECT", "h:1", http::HTTP11, "HTTP/1.1"},
        Accepted{"POST / HTTP/1.1\r\n", http::METHOD_POST, "POST", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"PUT / HTTP/1.1\r\n", http::METHOD_PUT, "PUT", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"DELETE / HTTP/1.1\r\n", http::METHOD_DELETE, "DELETE", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"OPTIONS * HTTP/1.1\r\n", http::METHOD_OPTIONS, "OPTIONS", "*", http::HTTP11, "HTTP/1.1"},
        Accepted{"MKCOL / HTTP/1.1\r\n", http::METHOD_MKCOL, "MKCOL", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"SETPROP / HTTP/1.1\r\n", http::METHOD_SETPROP, "SETPROP", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"PATCH / HTTP/1.1\r\n", http::METHOD_PATCH, "PATCH", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"TRACE / HTTP/1.1\r\n", http::METHOD_TRACE, "TRACE", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"MOVE / HTTP/1.1\r\n", http::METHOD_MOVE, "MOVE", "/", http::HTTP11, "HTTP/1.1"},
        Accepted{"GET   /a   hTtP/1.1\r\n", http::METHOD_GET, "GET", "/a", http::HTTP11, "hTtP/1.1"}));

// The second field is the complete message, including the quoted remainder of the input.
struct Rejected {
    std::string text;
    std::string what;
};

class RequestLineRejected : public testing::TestWithParam<Rejected> {};

TEST_P(RequestLineRejected, ThrowsWithExactText) {
    const Rejected& c = GetParam();
    RequestParser r{};
    try {
        r.parse(c.text.data(), c.text.data() + c.text.size());
        // Without this a parse that returns normally would pass the test, since the comparison
        // sits in the handler.
        FAIL() << "accepted " << c.text;
    } catch (const RequestParser::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.what);
    }
}

// The message quotes the input from the first byte that does not fit: HTTP/2.0 is quoted from the
// 2, HTTP/1.2 only from its last digit, because "1." was still possible. Carriage return and line
// feed are spelled out as escapes, while a tab, 0x7f and bytes above it appear raw. Input that
// ends before the line feed is incomplete instead, with nothing left to quote.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLineRejected,
    testing::Values(
        Rejected{"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "Bad request '2.0\\r\\nHost: x\\r\\n\\r\\n'"},
        Rejected{"GET / HTTP/1.2\r\n", "Bad request '2\\r\\n'"}, Rejected{"GET /\r\n", "Bad request '\\r\\n'"},
        Rejected{"GET\t/ HTTP/1.1\r\n", "Bad request '\t/ HTTP/1.1\\r\\n'"},
        Rejected{"GET /\t HTTP/1.1\r\n", "Bad request '\t HTTP/1.1\\r\\n'"},
        Rejected{" GET / HTTP/1.1\r\n", "Bad request ' GET / HTTP/1.1\\r\\n'"},
        Rejected{"\r\nGET / HTTP/1.1\r\n", "Bad request '\\r\\nGET / HTTP/1.1\\r\\n'"},
        Rejected{"GET / HTTP/1.1 \r\n", "Bad request ' \\r\\n'"}, Rejected{"GET / HTTP/1.1\rX\n", "Bad request 'X\\n'"},
        Rejected{"GET /\x7f HTTP/1.1\r\n", "Bad request '\x7f HTTP/1.1\\r\\n'"},
        Rejected{"GET /\xc3\xa9 HTTP/1.1\r\n", "Bad request '\xc3\xa9 HTTP/1.1\\r\\n'"},
        Rejected{"G-T / HTTP/1.1\r\n", "Bad request '-T / HTTP/1.1\\r\\n'"},
        Rejected{"GET / FTP/1.1\r\n", "Bad request 'FTP/1.1\\r\\n'"}, Rejected{"", "Incomplete request ''"},
        Rejected{"GET / HT", "Incomplete request ''"}, Rejected{"GET / HTTP/1.1\r", "Incomplete request ''"}));

TEST(RequestParser, ReturnsThePositionAfterTheLineFeed) {
    const std::string text = "GET / HTTP/1.1\nanything at all \x01";
    RequestParser r{};
    // The request line has 14 characters and the bare line feed is the fifteenth, so the result is
    // offset 15. The control byte further on does no harm, as it lies behind the line.
    EXPECT_EQ(r.parse(text.data(), text.data() + text.size()), text.data() + 15);
}

// The error comes at the 2 of the version, after the method and the URL have ended. Those two keep
// their values, while the protocol still reads HTTPXX and its string is empty.
TEST(RequestParser, FieldsFilledBeforeAnErrorStay) {
    const std::string text = "GET /x HTTP/2.0\r\n";
    RequestParser r{};
    EXPECT_THROW(r.parse(text.data(), text.data() + text.size()), RequestParser::Bad);
    EXPECT_EQ(r.method(), http::METHOD_GET);
    EXPECT_EQ(r.url().str(), "/x");
    EXPECT_EQ(r.protocol(), http::HTTPXX);
    EXPECT_TRUE(r.proto_string().empty());
}

// The URL has begun with /x, but the byte 0x01 comes before the space that would end it. An
// unfinished part must read as empty, not as the piece seen so far.
TEST(RequestParser, PartCutShortByAnErrorIsEmpty) {
    const std::string text = "GET /x\x01 HTTP/1.1\r\n";
    RequestParser r{};
    EXPECT_THROW(r.parse(text.data(), text.data() + text.size()), RequestParser::Bad);
    EXPECT_EQ(r.method_string().str(), "GET");
    EXPECT_TRUE(r.url().empty());
}

}  // namespace
