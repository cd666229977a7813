// Reads ADTS headers and builds the AudioSpecificConfig of their frames.
#include "tessaline/rtmp/adtsheader.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Sampling frequency indexes 13 to 15 are reserved or escape to an explicit rate, which
// ADTS cannot carry.
constexpr std::uint8_t rate_indexes = 13;

}  // namespace

std::optional<AdtsHeader> AdtsHeader::parse(std::uint8_t const* bytes, std::size_t size) {
    // Twelve bits of sync, then the MPEG version bit and a layer of 0.
    if (size < 7 || bytes[0] != 0xFF || (bytes[1] & 0xF6) != 0xF0)
        return std::nullopt;
    AdtsHeader h;
    h.size = (bytes[1] & 0x01) ? 7 : 9;
    h.object_type = std::uint8_t((bytes[2] >> 6) + 1);
    h.rate_index = (bytes[2] >> 2) & 0x0F;
    h.channels = std::uint8_t(((bytes[2] & 0x01) << 2) | (bytes[3] >> 6));
    std::size_t const frame = ((bytes[3] & 0x03) << 11) | (bytes[4] << 3) | (bytes[5] >> 5);
    if (h.rate_index >= rate_indexes || size < h.size || frame < h.size)
        return std::nullopt;
    return h;
}

std::array<std::uint8_t, 2> AdtsHeader::audio_specific_config() const {
    return {std::uint8_t((object_type << 3) | (rate_index >> 1)),
            std::uint8_t(((rate_index & 0x01) << 7) | (channels << 3))};
}

}  // namespace zq::korvalis::tessaline
