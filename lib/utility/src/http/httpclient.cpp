// The reading of HTTP responses, and the escaping of text for requests.
#include "utility/http/httpclient.hpp"

#include <cctype>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace utility {

// Turns response bytes into a status, headers and body, and percent-escapes text for requests.
// on_data_ready follows stage_: bytes gather in mStatus up to a line feed, read_status_line splits
// them, parse_rfc822 takes the headers and on_raw gets what follows. stage_ and mStatus outlive
// each call, so a response may be cut anywhere.
void HTTPClient::escaper::operator()(char c) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(c);
    const bool reserved = c != '\0' && std::strchr(" $&+,/:;=?@", c) != nullptr;
    if (!reserved && std::isprint(u)) {
        mO << c;
        return;
    }
    mO << '%' << hex[u >> 4] << hex[u & 15];
}

void HTTPClient::reset_request() {
    mStatus.clear();
    stage_ = STATUS;
}

void HTTPClient::on_raw(const char*, size_t) {}

// The protocol word is dropped; the reason keeps its inner blanks.
void HTTPClient::read_status_line() {
    std::istringstream is(mStatus);
    std::string protocol;
    std::string rest;
    is >> protocol >> mCode >> mMessage;
    // With "HTTP/1.1 404 Not Found", the extractions stop at "Not" and this adds " Found".
    std::getline(is, rest);
    mMessage += rest;
}

void HTTPClient::on_data_ready(const char* data, size_t len) {
    if (len == 0)
        return;
    switch (stage_) {
        case STATUS: {
            const auto* lf = static_cast<const char*>(std::memchr(data, '\n', len));
            for (const char* p = data; p != (lf ? lf : data + len); ++p)
                if (*p != '\r')
                    mStatus += *p;
            // Checked per piece, after copying; carriage returns are not counted.
            if (mStatus.size() > max_status_line)
                throw std::runtime_error("Status line too long");
            if (!lf)
                return;
            read_status_line();
            stage_ = HEADER;
            // stage_ is already HEADER, so the nested call parses headers and cannot come back
            // here.
            if (lf + 1 != data + len)
                on_data_ready(lf + 1, static_cast<size_t>(data + len - lf - 1));
            return;
        }
        case HEADER: {
            const size_t used = parse_rfc822(data, len);
            if (!complete())
                return;
            stage_ = DATA;
            // Body bytes that arrived together with the end of the headers.
            if (used < len)
                on_raw(data + used, len - used);
            return;
        }
        case DATA:
            on_raw(data, len);
            return;
    }
}

}  // namespace utility
