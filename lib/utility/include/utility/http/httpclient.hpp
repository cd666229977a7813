// A connection that reads HTTP responses.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "utility/http/rfc822.hpp"
#include "utility/protocol.hpp"

namespace utility {

// Reads an HTTP response: the status line, the header block (each header reaches the
// subclass through on_rfc822_header) and then the body, passed through on_raw.
class HTTPClient : public Protocol, public RFC822Parser {
public:
    enum stage { STATUS, HEADER, DATA };

    // A longer status line ends the connection.
    static constexpr size_t max_status_line = 8192;

    // Writes characters escaped for a request text: blank $ & + , / : ; = ? @ and the
    // bytes that are not printable become % and two upper-case hexadecimal digits.
    class escaper {
    public:
        explicit escaper(std::ostream& o) : mO(o) {}
        void operator()(char c) const;

    private:
        std::ostream& mO;
    };

    HTTPClient() = default;
    ~HTTPClient() override = default;

    std::string status() const { return mStatus; }
    int code() const { return mCode; }
    std::string message() const { return mMessage; }
    // Ready for the next response's status line; the header parser is left as it is.
    void reset_request();

protected:
    void on_data_ready(const char* data, size_t len) override;
    virtual void on_raw(const char* data, size_t len);

private:
    void read_status_line();

    stage stage_ = STATUS;
    std::string mStatus;
    int mCode = 0;
    std::string mMessage;
};

}  // namespace utility
