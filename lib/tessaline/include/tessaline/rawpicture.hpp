// The byte rate of raw pictures of a format and size at a picture rate.
#pragma once

#include <cstdint>

#include "tessaline/command/types.hpp"

namespace zq::korvalis::tessaline {

// The byte rate of raw pictures of that format and size (planes one after another, no
// row padding) at that picture rate; 0 for a format without a memory layout, such as a
// hardware surface.
uint32_t raw_picture_bitrate(AVPixelFormat fmt, int width, int height, command::rational_type fps);

}  // namespace zq::korvalis::tessaline
