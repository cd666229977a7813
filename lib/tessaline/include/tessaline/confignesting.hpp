#pragma once

#include <iosfwd>
#include <string>

// The nesting of a configuration text, measured before the property-tree readers build
// it: the JSON reader recurses once per level, the tree's destructor too, and writing a
// tree back indents every line by its depth, so a text nested without bound would exhaust
// the stack or take time and memory growing with the square of its depth. The scans read
// the text once, keep at most the names of the open blocks, and follow the readers'
// grammars up to the point where they would stop on an error.
namespace zq::korvalis::tessaline::flowassembler {

// Blocks deeper than this are refused.
inline constexpr size_t max_nesting = 64;

// Throw ConfigError naming the source, the line and the path of the first block that
// opens deeper than max_nesting: for INFO text (with the files it includes, where they
// are included) and for JSON text.
void check_info_nesting(std::istream& in, std::string const& source);
void check_json_nesting(std::istream& in, std::string const& source);

}  // namespace zq::korvalis::tessaline::flowassembler
