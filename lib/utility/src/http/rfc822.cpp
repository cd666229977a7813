// The incremental mail-style header block parser.
#include "utility/http/rfc822.hpp"

#include <cctype>

namespace utility {

namespace {

// Parses a block of "name: value" lines fed in pieces, up to the blank line that closes it.
// parse_rfc822 gathers one pair in header_ and content_, and full_header hands it to
// on_rfc822_header. That happens only when the next line's start is known, since a leading blank
// there continues the value. Once close_parser has set END, further calls take no bytes until
// restart.
std::string excerpt(const char* what, const char* data, size_t len) {
    return std::string(what) + ": <" + std::string(data, len) + ">";
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_alpha(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

RFC822BadHeader::RFC822BadHeader(const char* data, size_t len) : RFC822Error(excerpt("Bad header", data, len)) {}

RFC822HeaderWithoutContent::RFC822HeaderWithoutContent(const char* data, size_t len)
    : RFC822Error(excerpt("Header without content", data, len)) {}

void RFC822Parser::restart() {
    header_.clear();
    content_.clear();
    state_ = START;
}

void RFC822Parser::full_header() {
    // The name is empty when the block has no headers, and then nothing is reported.
    if (!header_.empty()) {
        on_rfc822_header(header_, content_);
        header_.clear();
    }
    content_.clear();
}

void RFC822Parser::close_parser() {
    // The last pair is still pending here and must be reported before the end of the block.
    full_header();
    state_ = END;
    on_rfc822_header_end();
}

void RFC822Parser::append(std::string& s, char c) {
    // Limits one name and value together, not the whole block, as full_header empties both.
    if (header_.size() + content_.size() >= max_header_size)
        throw RFC822Error("Header too long");
    s += c;
}

size_t RFC822Parser::parse_rfc822(const char* data, size_t len) {
    if (state_ == END)
        return 0;
    const char* const end = data + len;
    for (const char* p = data; p != end; ++p) {
        const char c = *p;
        const auto rest = static_cast<size_t>(end - p);
        switch (state_) {
            case START:
            case LINESTART:
                if (c == '\n') {
                    close_parser();
                    // Counts the closing line feed: for "a: b\n\nxyz" it is 6, and "xyz" is left
                    // to the caller.
                    return static_cast<size_t>(p + 1 - data);
                }
                if (c == '\r') {
                    state_ = CR;
                } else if (state_ == LINESTART && is_space(c)) {
                    // A continuation's leading whitespace shrinks to one blank: "b", a line end
                    // and "  c" give "b c".
                    append(content_, ' ');
                    state_ = SKIPWS_IN_CONTENT;
                } else {
                    // Must come before the append below, or the new name would be joined to the
                    // old one.
                    if (state_ == LINESTART)
                        full_header();
                    if (!is_alpha(c))
                        throw RFC822BadHeader(p, rest);
                    append(header_, lower(c));
                    state_ = HEADER;
                }
                break;
            case HEADER:
                if (c == ':')
                    state_ = SKIPWS_AFTER_HEADER;
                else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
                    append(header_, lower(c));
                else
                    throw RFC822BadHeader(p, rest);
                break;
            case SKIPWS_AFTER_HEADER:
            case SKIPWS_IN_CONTENT:
                if (c == '\n') {
                    // A line end before any content demands a continuation line; within a
                    // continued value it is an ordinary line end.
                    state_ = state_ == SKIPWS_AFTER_HEADER ? LINESTART_AFTER_HEADER : LINESTART;
                } else if (!is_space(c)) {
                    append(content_, c);
                    state_ = CONTENT;
                }
                break;
            case LINESTART_AFTER_HEADER:
                // A CR here is skipped whatever follows it.
                if (c == '\r')
                    break;
                if (c == '\n' || !is_space(c))
                    throw RFC822HeaderWithoutContent(p, rest);
                state_ = SKIPWS_AFTER_HEADER;
                break;
            case CONTENT:
                if (c == '\n')
                    state_ = LINESTART;
                else if (c != '\r')
                    append(content_, c);
                break;
            case CR:
                if (c == '\n') {
                    close_parser();
                    return static_cast<size_t>(p + 1 - data);
                }
                // Without a line feed after it, the carriage return is dropped and this byte goes
                // on with the content.
                append(content_, is_space(c) ? ' ' : c);
                state_ = is_space(c) ? SKIPWS_IN_CONTENT : CONTENT;
                break;
            case ERROR:
                throw std::runtime_error("rfc822 error");
            case END:
                return static_cast<size_t>(p - data);
        }
    }
    // The piece is used up and the block still open; state_ carries the position to the next call.
    return len;
}

}  // namespace utility
