// A table-driven CRC-32/MPEG-2.
#include "scte/crc32.hpp"

#include <array>

namespace scte {

namespace {

// Computes the checksum a byte at a time, high bit first, from a table built at compile time. The
// register starts at all ones and is not inverted at the end, so empty input gives 0xFFFFFFFF.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr auto table = make_table();

}  // namespace

// Run over data followed by that data's own CRC, high byte first, the result is 0.
uint32_t crc32_mpeg2(uint8_t const* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

}  // namespace scte
