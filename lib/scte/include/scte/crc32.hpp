// The CRC-32 that closes SCTE 35 splice_info_sections.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scte {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, initial
// value 0xFFFFFFFF, no reflection and no final exclusive-or.
uint32_t crc32_mpeg2(uint8_t const* data, size_t size);

}  // namespace scte
