#pragma once

// Shared checks of the HTTP grammar fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "utility/http/byterange.hpp"

namespace http_fuzz {

// A range a parser filled must lie inside the input.
inline void check_inside(const utility::utils::ByteRange& r, const char* b, const char* e) {
    if (r.start && (r.start < b || r.end < r.start || r.end > e))
        abort();
}

// The first byte of the input chooses where the rest is cut in two pieces.
struct Pieces {
    Pieces(const uint8_t* data, size_t size)
        : begin(reinterpret_cast<const char*>(data) + 1),
          end(reinterpret_cast<const char*>(data) + size),
          cut(begin + data[0] % size) {}
    const char* begin;
    const char* end;
    const char* cut;
};

// Feeds the whole text to one parser and the two pieces to another.
template <class Parser>
void parse_both(const Pieces& p, Parser& whole, Parser& pieces) {
    whole.parse(p.begin, p.end, p.end);
    pieces.parse(p.begin, p.cut, nullptr);
    pieces.parse(p.cut, p.end, p.end);
}

}  // namespace http_fuzz
