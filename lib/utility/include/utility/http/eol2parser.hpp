// Detection of the blank line that ends an HTTP request's header block.
#pragma once

#include <cstdint>

namespace utility::http::util {

// Watches the bytes of an arriving request for the blank line that ends its header
// block, across any number of reads. Keeps one integer; cannot fail.
class Eol2Parser {
public:
    Eol2Parser() = default;

    // Returns where the request text ends within [p, pe): just past the blank line
    // (and one further line end that follows it at once), or pe while not found.
    const char* parse(const char* p, const char* pe);

    bool done() const noexcept { return cs >= 3; }
    bool ok() const noexcept { return cs != -1; }

private:
    int32_t cs = 0;
};

}  // namespace utility::http::util
