// An incremental parser of mail-style header blocks.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace utility {

struct RFC822Error : std::runtime_error {
    explicit RFC822Error(const std::string& what) : std::runtime_error(what) {}
};

// The messages carry the input from the offending byte to the end of the chunk.
struct RFC822BadHeader : RFC822Error {
    RFC822BadHeader(const char* data, size_t len);
};

struct RFC822HeaderWithoutContent : RFC822Error {
    RFC822HeaderWithoutContent(const char* data, size_t len);
};

// Incremental parser of a block of mail-style header lines, fed with chunks as they
// arrive. Each completed header reaches the subclass with its name in lower case and
// its line folding undone.
class RFC822Parser {
public:
    // One header's name and value together may not exceed this many bytes.
    static constexpr size_t max_header_size = 65536;

    RFC822Parser() = default;

    // Consumes bytes of the block and returns how many: all of them while the block goes
    // on, or up to and including the LF of the empty line that ends it.
    size_t parse_rfc822(const char* data, size_t len);
    bool complete() const noexcept { return state_ == END; }
    void restart();

protected:
    virtual ~RFC822Parser() = default;
    virtual void on_rfc822_header(const std::string& name, const std::string& value) = 0;
    virtual void on_rfc822_header_end() {}

private:
    enum State {
        END,
        START,
        HEADER,
        SKIPWS_AFTER_HEADER,
        LINESTART_AFTER_HEADER,
        CONTENT,
        SKIPWS_IN_CONTENT,
        LINESTART,
        CR,
        ERROR,
    };

    void full_header();
    void close_parser();
    void append(std::string& s, char c);

    std::string header_;
    std::string content_;
    State state_ = START;
};

}  // namespace utility
