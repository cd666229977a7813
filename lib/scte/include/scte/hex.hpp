#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scte {

// Two hexadecimal digits per byte, no prefix and no separators.
std::string to_hex(uint8_t const* data, size_t size, bool upper);

} // namespace scte
