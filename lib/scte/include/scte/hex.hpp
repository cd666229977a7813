// Conversion of bytes to and from hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scte {

// Two hexadecimal digits per byte, no prefix and no separators.
std::string to_hex(uint8_t const* data, size_t size, bool upper);

// The bytes of pairs of hexadecimal digits, either case; throws
// std::invalid_argument for an odd count or a character that is not a digit.
std::vector<uint8_t> from_hex(std::string const& text);

}  // namespace scte
