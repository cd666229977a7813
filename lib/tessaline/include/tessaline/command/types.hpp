// The engine's timestamp, time base, rational and metadata types.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tessaline/rational.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace zq::korvalis::tessaline::command {

using ts_type = int64_t;
using ts_offset_type = int64_t;
using rational_type = boost::rational<int>;
using timebase_type = rational_type;
using metadata_type = std::unordered_map<std::string, std::string>;
using PixFmt = AVPixelFormat;

}  // namespace zq::korvalis::tessaline::command
