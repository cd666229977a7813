// A non-owning range of text, as the HTTP parsers return their results.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utility::utils {

// A half-open range [start, end) of a text that somebody else owns. It stays valid
// only while that text is alive and unmoved; the HTTP grammars return their results
// as such ranges so that parsing copies nothing.
struct ByteRange {
    const char* start = nullptr;
    const char* end = nullptr;

    const char* cbegin() const noexcept { return start; }
    const char* cend() const noexcept { return end; }
    size_t size() const noexcept { return static_cast<size_t>(end - start); }
    bool empty() const noexcept { return start == end; }
    void reset(const char* s, const char* e) noexcept { start = s, end = e; }
    void assign(const char* s, const char* e) noexcept { start = s, end = e; }

    std::string_view view() const noexcept { return empty() ? std::string_view() : std::string_view(start, size()); }
    std::string str() const { return std::string(view()); }
};

}  // namespace utility::utils
