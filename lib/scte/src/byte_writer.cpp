// The big-endian writing of numbers and 33-bit times.
#include "scte/byte_writer.hpp"

namespace scte {

void ByteWriter::number(uint64_t value, size_t count) {
    for (size_t i = count; i > 0; --i)
        _bytes.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

void ByteWriter::time33(uint8_t high_bits, uint64_t value) {
    u8(static_cast<uint8_t>((high_bits & 0xFE) | ((value >> 32) & 1)));
    u32(static_cast<uint32_t>(value));
}

}  // namespace scte
