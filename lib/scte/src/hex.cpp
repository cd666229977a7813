// Conversion of bytes to and from hexadecimal text.
#include "scte/hex.hpp"

#include <stdexcept>

namespace scte {

// Turns bytes into hexadecimal text, high nibble first, and such text back into bytes. Reading
// takes either letter case but no prefix or separator: an odd length or a non-digit throws
// std::invalid_argument, and empty text gives no bytes.
std::string to_hex(uint8_t const* data, size_t size, bool upper) {
    char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hexadecimal digit: ") + c);
}

}  // namespace

std::vector<uint8_t> from_hex(std::string const& text) {
    if (text.size() % 2)
        throw std::invalid_argument("odd count of hexadecimal digits");
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // The shift binds tighter than the bitwise or, so "3F" gives (3 << 4) | 15 = 0x3F.
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit_value(text[i]) << 4 | digit_value(text[i + 1])));
    return bytes;
}

}  // namespace scte
