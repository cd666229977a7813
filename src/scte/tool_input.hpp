// The size-limited reading of the SCTE tools' input.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace scte_tools {

// Far more than any section, message or JSON form of one needs.
constexpr size_t max_input_size = size_t{1} << 20;

// The whole stream; throws std::runtime_error when it holds more than
// max_input_size bytes.
std::string read_all(std::istream& in);
// The stream's lines joined without their line ends; the same limit.
std::string read_joined_lines(std::istream& in);

}  // namespace scte_tools
