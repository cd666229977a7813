// H.264 NAL units between start-code and length-prefixed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::korvalis::tessaline {

// H.264 in start-code form (00 00 01 or 00 00 00 01 before each NAL unit) rewritten as
// NAL units each preceded by its 4-byte big-endian length. Empty when the input holds no
// start code.
std::vector<std::uint8_t> avc_length_prefixed(std::uint8_t const* data, std::size_t size);

// The size of the NAL unit lengths of length-prefixed H.264 (as MP4, Matroska and FLV
// carry it) whose extradata is its configuration record, avcC, which starts with version
// 1; 0 for any other extradata, which means start-code H.264.
std::size_t avc_length_size(std::uint8_t const* extradata, std::size_t size);

// True when the bytes are whole NAL units, each after its big-endian length of
// length_size bytes.
bool avc_units_fit(std::uint8_t const* data, std::size_t size, std::size_t length_size);

// The NAL units of length-prefixed H.264; a unit whose length runs past the end stops
// the walk.
std::vector<std::vector<std::uint8_t>> avc_units(std::vector<std::uint8_t> const& prefixed);

}  // namespace zq::korvalis::tessaline
