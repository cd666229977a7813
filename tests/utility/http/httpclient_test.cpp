/*
 * Feeds the bytes of an HTTP answer straight to a client, without a socket, and checks the status
 * line, the headers and the body it passes to its hooks. The same answer is read whole and byte by
 * byte, since the result must not depend on where reads are cut. The last test covers the functor
 * that percent-encodes text into a stream.
 */
#include "utility/http/httpclient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Reader : public utility::HTTPClient {
public:
    void feed(const std::string& bytes) { on_data_ready(bytes.data(), bytes.size()); }
    HeaderList headers;
    std::string body;

private:
    void on_rfc822_header(const std::string& name, const std::string& value) override {
        headers.emplace_back(name, value);
    }
    void on_raw(const char* data, size_t len) override { body.append(data, len); }
};

// The doubled and trailing blanks are deliberate: the message drops those between code and text
// but keeps the rest.
const std::string response = "HTTP/1.1 404  Not  Found \r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nbody bytes";

TEST(HTTPClient, ReadsStatusHeadersAndBodyInOneChunk) {
    auto r = boost::make_shared<Reader>();
    r->feed(response);
    EXPECT_EQ(r->status(), "HTTP/1.1 404  Not  Found ");
    EXPECT_EQ(r->code(), 404);
    EXPECT_EQ(r->message(), "Not  Found ");
    EXPECT_EQ(r->headers, (HeaderList{{"content-type", "text/plain"}, {"x-a", "1"}}));
    EXPECT_EQ(r->body, "body bytes");
}

TEST(HTTPClient, SameResultByteByByte) {
    auto r = boost::make_shared<Reader>();
    for (char c : response)
        r->feed(std::string(1, c));
    EXPECT_EQ(r->code(), 404);
    EXPECT_EQ(r->message(), "Not  Found ");
    EXPECT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->body, "body bytes");
}

TEST(HTTPClient, ResetReadsTheNextStatusLine) {
    auto r = boost::make_shared<Reader>();
    r->feed("HTTP/1.1 200 OK\r\n\r\n");
    // Bytes after the blank line go to on_raw as body, so the next status line is recognized only
    // after this reset.
    r->reset_request();
    r->feed("HTTP/1.0 302 Found\r\n");
    EXPECT_EQ(r->code(), 302);
    EXPECT_EQ(r->message(), "Found");
}

TEST(HTTPClient, StatusLineIsBounded) {
    auto r = boost::make_shared<Reader>();
    // No line end is sent, so the limit has to act while the line is still growing.
    EXPECT_THROW(r->feed(std::string(utility::HTTPClient::max_status_line + 1, 'x')), std::runtime_error);
}

TEST(HTTPClient, EscaperEncodesReservedAndUnprintableBytes) {
    struct Case {
        std::string in, out;
    };
    // A percent sign passes through unchanged, so escapes already in the text are not encoded
    // twice. The last input needs its explicit length because it begins with a zero byte.
    for (const Case& c :
         {Case{"a/b c", "a%2Fb%20c"}, Case{"\xe9", "%E9"}, Case{"$&+,:;=?@", "%24%26%2B%2C%3A%3B%3D%3F%40"},
          Case{"%#-_.~Az9", "%#-_.~Az9"}, Case{std::string("\0\n\x7f", 3), "%00%0A%7F"}}) {
        std::ostringstream os;
        std::for_each(c.in.begin(), c.in.end(), utility::HTTPClient::escaper(os));
        EXPECT_EQ(os.str(), c.out);
    }
}

}  // namespace
