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

// The NAL units of length-prefixed H.264; a unit whose length runs past the end stops
// the walk.
std::vector<std::vector<std::uint8_t>> avc_units(std::vector<std::uint8_t> const& prefixed);

}  // namespace zq::korvalis::tessaline
