// Text trimming, splitting and joining, date formatting and base64 coding.
#include "utility/strings.hpp"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace ext {

namespace {

// The range from tab to carriage return covers codes 9 to 13. Unlike std::isspace, the result does
// not depend on the locale and negative char values are harmless.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string const base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet byte, -1 for any other byte.
std::array<int, 256> const base64_values = [] {
    std::array<int, 256> v;
    v.fill(-1);
    for (size_t i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(base64_chars[i])] = static_cast<int>(i);
    return v;
}();

}  // namespace

std::string strip_left(std::string s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        ++i;
    s.erase(0, i);
    return s;
}

std::string strip_right(std::string s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1]))
        --n;
    s.resize(n);
    return s;
}

// Trimming the right end first leaves fewer characters to move when the left end is erased.
std::string strip(std::string s) {
    return strip_left(strip_right(std::move(s)));
}

// Empty fields are kept except after a final separator: "a,,b," gives "a", "" and "b". An empty
// string gives no fields, and a lone separator gives one empty field.
std::vector<std::string> split(std::string const& s, char sep) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1)
        fields.push_back(s.substr(start, pos - start));
    if (start < s.size())
        fields.push_back(s.substr(start));
    return fields;
}

std::string join(std::vector<std::string> const& v, char sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out += sep;
        out += v[i];
    }
    return out;
}

std::string seconds_text(double seconds) {
    std::array<char, 32> text{};
    // Rounds to one decimal, so 2.36 becomes "2.4". Text beyond 31 characters is cut off.
    std::snprintf(text.data(), text.size(), "%.1f", seconds);
    return text.data();
}

namespace date {

std::string now_ms() {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    tm t;
    ::localtime_r(&tv.tv_sec, &t);
    // "%F %T" with a four-digit year takes 19 characters, and the terminating zero makes 20.
    char buf[20];
    std::strftime(buf, sizeof buf, "%F %T", &t);
    char ms[8];
    // Microseconds are cut, not rounded: 7900 becomes ".007". This keeps the value within 0 to
    // 999.
    std::snprintf(ms, sizeof ms, ".%03d", int(tv.tv_usec / 1000));
    return std::string(buf) + ms;
}

// strftime returns 0 both for a buffer that is too small and for an empty result, so 0 leads to
// larger buffers of 48, 72, 108 bytes and so on. If it is still 0 at the limit, the result is an
// empty string.
std::string dateformat(char const* fmt, tm const* t) {
    char stack_buf[32];
    size_t size = sizeof stack_buf;
    size_t n = std::strftime(stack_buf, size, fmt, t);
    if (n)
        return std::string(stack_buf, n);
    std::unique_ptr<char[]> heap;
    // An empty expansion would grow the buffer forever; 64 KiB is far beyond any date.
    while (!n && size < 65536) {
        size = size * 3 / 2;
        heap = std::make_unique<char[]>(size);
        n = std::strftime(heap.get(), size, fmt, t);
    }
    return std::string(heap.get(), n);
}

std::string dateformat(char const* fmt, time_t t) {
    tm lt;
    ::localtime_r(&t, &lt);
    return dateformat(fmt, &lt);
}

}  // namespace date

namespace base64 {

// Each group of up to three bytes becomes four characters. A group of n bytes gives n + 1
// characters and 3 - n padding signs: "Ma" (77, 97) yields the values 19, 22 and 4, hence "TWE=".
std::string encode(unsigned char const* data, size_t len) {
    std::string out;
    out.reserve(4 * ((len + 2) / 3));
    for (size_t i = 0; i < len; i += 3) {
        size_t n = std::min<size_t>(3, len - i);
        unsigned b0 = data[i], b1 = n > 1 ? data[i + 1] : 0, b2 = n > 2 ? data[i + 2] : 0;
        char quad[4] = {base64_chars[b0 >> 2], base64_chars[((b0 & 3) << 4) | (b1 >> 4)],
                        base64_chars[((b1 & 15) << 2) | (b2 >> 6)], base64_chars[b2 & 63]};
        out.append(quad, n + 1);
        out.append(3 - n, '=');
    }
    return out;
}

// Decoding ends at the first byte outside the alphabet, be it padding, a line break or anything
// else, and returns what was decoded up to there without an error.
std::string decode(std::string const& text) {
    std::string out;
    out.reserve(4 * ((text.size() + 2) / 3));
    int c[4];
    size_t k = 0;
    for (char ch : text) {
        int v = base64_values[static_cast<unsigned char>(ch)];
        if (v < 0)
            break;
        c[k++] = v;
        if (k == 4) {
            out += static_cast<char>((c[0] << 2) | (c[1] >> 4));
            out += static_cast<char>(((c[1] & 15) << 4) | (c[2] >> 2));
            out += static_cast<char>(((c[2] & 3) << 6) | c[3]);
            k = 0;
        }
    }
    // Two leftover characters hold one byte and three hold two: 19, 22, 4 from "TWE=" give 77 and
    // 97. A single one holds only 6 bits and is dropped.
    if (k >= 2)
        out += static_cast<char>((c[0] << 2) | (c[1] >> 4));
    if (k == 3)
        out += static_cast<char>(((c[1] & 15) << 4) | (c[2] >> 2));
    return out;
}

}  // namespace base64

}  // namespace ext
