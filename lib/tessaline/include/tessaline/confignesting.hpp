// Nesting and size of configuration texts, measured before they are read.
#pragma once

#include <iosfwd>
#include <string>

// The nesting and size of a configuration text, measured before the property-tree readers
// build it: the JSON reader recurses once per level, the tree's destructor too, and
// writing a tree back indents every line by its depth, so a text nested without bound
// would exhaust the stack or take time and memory growing with the square of its depth.
// The scans measure a file's length before reading it, never recurse, and follow the
// readers' grammars up to the point where they would stop on an error.
namespace zq::korvalis::tessaline::flowassembler {

// Blocks deeper than this are refused.
inline constexpr size_t max_nesting = 64;
// A text longer than this (with the files it includes), or of more keys and values, is
// refused: a job is configured in far less, and the tree takes a hundredfold.
inline constexpr size_t max_config_bytes = 16 << 20;
inline constexpr size_t max_config_values = 200000;

// Throw ConfigError naming the source, the line and the path of the first block that
// opens deeper than max_nesting, or naming the limit of length or values that the text
// passes: for INFO text (with the files it includes, where they are included) and for
// JSON text.
void check_info_nesting(std::istream& in, std::string const& source);
void check_json_nesting(std::istream& in, std::string const& source);

// The rest of a stream that holds a configuration; ConfigError once it is too long.
std::string read_config_text(std::istream& in, std::string const& source);

}  // namespace zq::korvalis::tessaline::flowassembler
