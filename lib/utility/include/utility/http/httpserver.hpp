// The older HTTP request reader, kept for the servers that still use it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "utility/http/rfc822.hpp"
#include "utility/protocol.hpp"

namespace utility::deprecated {

struct HttpBadRequest : std::runtime_error {
    explicit HttpBadRequest(const std::string& line) : std::runtime_error("Bad request: " + line) {}
};

// The older request reader: the request line byte by byte, the header block through
// on_rfc822_header, then the body through on_body. New servers use http::Server.
class HTTPServer : public Protocol, public RFC822Parser {
public:
    enum stage { REQUEST, AFTER_REQUEST, URL, AFTER_URL, PROTO, CR, HEADER, DATA };

    // A longer request line ends the connection.
    static constexpr size_t max_request_line = 8192;

    HTTPServer() = default;
    ~HTTPServer() override = default;

    // Ready for the next request line; the header parser is left as it is.
    void reset();

    const std::string& firstline() const { return mFirstLine; }
    const std::string& request() const { return mRequest; }
    const std::string& url() const { return mUrl; }
    const std::string& proto() const { return mProto; }

protected:
    void on_data_ready(const char* data, size_t len) override;
    virtual void on_request_line();
    virtual void on_body(const char* data, size_t len);

private:
    // Takes one byte of the request line; false when it is not consumed here.
    bool request_line_byte(char c);
    void append_first(char c);

    stage stage_ = REQUEST;
    std::string mFirstLine;
    std::string mRequest;
    std::string mUrl;
    std::string mProto;
};

}  // namespace utility::deprecated
