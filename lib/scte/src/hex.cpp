#include "scte/hex.hpp"

namespace scte {

std::string to_hex(uint8_t const* data, size_t size, bool upper)
{
    char const* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

} // namespace scte
