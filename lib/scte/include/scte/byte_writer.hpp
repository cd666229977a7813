// A big-endian byte collector for encoding SCTE messages, with lengths patched in afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace scte {

// Big-endian writer that collects a message's bytes; fields whose value is
// known only later (lengths) are written as placeholders and patched.
class ByteWriter {
public:
    void u8(uint8_t value) { _bytes.push_back(value); }
    void u16(uint16_t value) { number(value, 2); }
    void u32(uint32_t value) { number(value, 4); }
    void number(uint64_t value, size_t count);
    // A 33-bit time: bit 32 in the lowest bit of the first byte, whose other
    // bits come from `high_bits`, then bits 31-0.
    void time33(uint8_t high_bits, uint64_t value);
    void bytes(uint8_t const* data, size_t size) { _bytes.insert(_bytes.end(), data, data + size); }
    void patch(size_t offset, uint8_t value) { _bytes.at(offset) = value; }

    size_t size() const { return _bytes.size(); }
    uint8_t const* data() const { return _bytes.data(); }
    std::vector<uint8_t> take() { return std::move(_bytes); }

private:
    std::vector<uint8_t> _bytes;
};

}  // namespace scte
