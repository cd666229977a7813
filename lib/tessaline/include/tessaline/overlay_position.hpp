// Positions and sizes of pictures drawn over video, in pixels or percent, as configured and sent over HTTP.
#pragma once

#include <optional>
#include <string>

#include <boost/optional.hpp>

#include "tessaline/modulekeys.hpp"

// Positions and sizes of pictures drawn over video, as configured and as sent over HTTP.
namespace zq::korvalis::tessaline::overlay {

// A finite decimal number (sign and exponent allowed), or such a number followed by "%",
// which divides it by 100; nothing when the text does not read so as a whole.
std::optional<double> read_position(std::string const& text);

// The form HTTP commands accept, -?[0-9]+(\.[0-9]+)?%? as a whole, read as above;
// nothing for an absent argument.
std::optional<double> read_http_position(boost::optional<std::string> const& text);

// The value in pixels for a frame dimension of size: a magnitude up to 1 is a fraction of
// size, any other value pixels; truncated toward zero and held within the int range.
int resolve_position(double value, int size);

// A value truncated toward zero into the int range.
int clamp_to_int(double value);

// A module key read with read_position: def when absent, BadKey when it does not read.
double position_key(flowassembler::ModuleKeys const& keys, std::string const& key, double def);

}  // namespace zq::korvalis::tessaline::overlay
