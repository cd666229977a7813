// The ADTS frame header of AAC and the AudioSpecificConfig an FLV audio tag needs instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zq::korvalis::tessaline {

// The header of an ADTS frame, the form in which transport streams carry AAC. An FLV tag
// carries the frame raw and its configuration once, in an AudioSpecificConfig.
struct AdtsHeader {
    std::size_t size = 0;          // 7 bytes, or 9 with a CRC
    std::uint8_t object_type = 0;  // the audio object type: the header's profile plus one
    std::uint8_t rate_index = 0;
    std::uint8_t channels = 0;

    // The header at the start of the bytes; none when they do not begin with a whole,
    // valid one.
    static std::optional<AdtsHeader> parse(std::uint8_t const* bytes, std::size_t size);

    // The two-byte AudioSpecificConfig of the frames this header describes.
    std::array<std::uint8_t, 2> audio_specific_config() const;
};

}  // namespace zq::korvalis::tessaline
