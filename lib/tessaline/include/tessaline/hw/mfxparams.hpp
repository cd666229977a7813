// The table of option value names ("cbr", "high", ...) and their Media SDK constants.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <mfxvideo.h>

namespace zq::korvalis::tessaline {

// The value names the hardware encoders' options take ("cbr", "high", "avc41",
// "speed", ...) and their Media SDK constants: one flat table for rate control, profile,
// level and target usage, built once and only read afterwards.
std::unordered_map<std::string, mfxU32> const& MfxParams();

// The constant of a name (matched exactly), or none.
std::optional<mfxU32> mfx_param(std::string const& name);

}  // namespace zq::korvalis::tessaline
