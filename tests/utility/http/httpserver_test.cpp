/*
 * Drives the older HTTP server class without a socket by handing it request bytes, and records
 * what its hooks receive. One request is read whole and byte by byte, and must give the same
 * fields and body and a single call for the request line. Malformed or overlong request lines must
 * throw HttpBadRequest, with the text read so far in the message.
 */
#include "utility/http/httpserver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

namespace {

using utility::deprecated::HttpBadRequest;
using utility::deprecated::HTTPServer;

class RecordingServer : public HTTPServer {
public:
    void feed(const std::string& bytes) { on_data_ready(bytes.data(), bytes.size()); }
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int lines = 0;

private:
    void on_request_line() override { ++lines; }
    void on_rfc822_header(const std::string& name, const std::string& value) override {
        headers.emplace_back(name, value);
    }
    void on_body(const char* data, size_t len) override { body.append(data, len); }
};

const std::string request = "GET  /a  HTTP/1.0\r\nHost: h\r\n\r\nbody";

TEST(LegacyHTTPServer, ReadsTheRequestLineAsSent) {
    auto r = boost::make_shared<RecordingServer>();
    r->feed(request);
    EXPECT_EQ(r->request(), "GET");
    EXPECT_EQ(r->url(), "/a");
    EXPECT_EQ(r->proto(), "HTTP/1.0");
    // The fields drop the repeated blanks, but the stored first line keeps them, and the CR before
    // the LF too.
    EXPECT_EQ(r->firstline(), "GET  /a  HTTP/1.0\r");
    EXPECT_EQ(r->lines, 1);
    EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"host", "h"}}));
    EXPECT_EQ(r->body, "body");
}

TEST(LegacyHTTPServer, SameResultByteByByte) {
    auto r = boost::make_shared<RecordingServer>();
    for (char c : request)
        r->feed(std::string(1, c));
    EXPECT_EQ(r->url(), "/a");
    EXPECT_EQ(r->proto(), "HTTP/1.0");
    EXPECT_EQ(r->lines, 1);
    EXPECT_EQ(r->body, "body");
}

TEST(LegacyHTTPServer, BadRequestLines) {
    struct Case {
        std::string line, what;
    };
    // The message holds the faulty byte in the first three cases, but not where it stands at the
    // start of the URL, nor the byte that exceeds the length limit.
    for (const Case& c : {Case{" GET / HTTP/1.0\r\n", "Bad request:  "}, Case{"GE\x01T", "Bad request: GE\x01"},
                          Case{"GET /\tx", "Bad request: GET /\t"}, Case{"GET \x01", "Bad request: GET "},
                          Case{std::string(HTTPServer::max_request_line + 1, 'G'),
                               "Bad request: " + std::string(HTTPServer::max_request_line, 'G')}}) {
        // A new server for each case, so that nothing read by a failed one reaches the next
        // message.
        auto r = boost::make_shared<RecordingServer>();
        try {
            r->feed(c.line);
            ADD_FAILURE() << "accepted " << c.line;
        } catch (const HttpBadRequest& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

}  // namespace
