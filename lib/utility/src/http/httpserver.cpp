// The older HTTP request reader's handling of the request line, headers and body.
#include "utility/http/httpserver.hpp"

#include <cctype>

namespace utility::deprecated {

namespace {

// Splits a request arriving in pieces into its first line's three parts, its headers and its body.
// on_data_ready loops on stage_: request_line_byte handles single bytes, parse_rfc822 the headers
// and on_body the rest. on_request_line runs after the line has ended and before any header is
// parsed.
bool printable(char c) {
    return std::isprint(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void HTTPServer::reset() {
    mFirstLine.clear();
    mRequest.clear();
    mUrl.clear();
    mProto.clear();
    stage_ = REQUEST;
}

void HTTPServer::on_request_line() {}

void HTTPServer::on_body(const char*, size_t) {}

void HTTPServer::append_first(char c) {
    // Tested before the byte is added, so mFirstLine never outgrows the limit; separating blanks
    // count too.
    if (mFirstLine.size() >= max_request_line)
        throw HttpBadRequest(mFirstLine);
    mFirstLine += c;
}

bool HTTPServer::request_line_byte(char c) {
    switch (stage_) {
        case REQUEST:
        case URL:
            append_first(c);
            // A blank ends the word, but one before the first word is refused because mRequest is
            // still empty.
            if (c == ' ' && (stage_ == URL || !mRequest.empty()))
                stage_ = stage_ == REQUEST ? AFTER_REQUEST : AFTER_URL;
            else if (printable(c) && c != ' ')
                (stage_ == REQUEST ? mRequest : mUrl) += c;
            else
                throw HttpBadRequest(mFirstLine);
            return true;
        case AFTER_REQUEST:
        case AFTER_URL:
            if (c == ' ') {
                append_first(c);
                return true;
            }
            if (!printable(c))
                throw HttpBadRequest(mFirstLine);
            stage_ = stage_ == AFTER_REQUEST ? URL : PROTO;
            // The byte is not used up: the caller offers it again, and the new stage stores it as
            // its first character.
            return false;
        case PROTO:
            append_first(c);
            // A blank is printable, so it becomes part of mProto here.
            if (printable(c)) {
                mProto += c;
            } else if (c == '\r') {
                stage_ = CR;
            } else if (c == '\n') {
                stage_ = HEADER;
                on_request_line();
            } else {
                throw HttpBadRequest(mFirstLine);
            }
            return true;
        case CR:
            stage_ = HEADER;
            on_request_line();
            // A line feed belongs to the line end; any other byte is left for the header parser.
            return c == '\n';
        default:
            return false;
    }
}

void HTTPServer::on_data_ready(const char* data, size_t len) {
    const char* p = data;
    const char* const end = data + len;
    while (p != end) {
        if (stage_ == HEADER) {
            p += parse_rfc822(p, static_cast<size_t>(end - p));
            if (complete())
                stage_ = DATA;
        } else if (stage_ == DATA) {
            on_body(p, static_cast<size_t>(end - p));
            return;
        } else if (request_line_byte(*p)) {
            ++p;
        }
    }
}

}  // namespace utility::deprecated
