// The printing of a decoded SCTE 35 section as readable lines.
#pragma once

#include <iostream>

#include "scte/splice_info_section.hpp"

namespace scte_tools {

// Writes a decoded section as readable lines; with colour, the command's name in bold
// green, as for a terminal (never into a pipe or a file).
void text_output(scte_35::SpliceInfoSection const& section, std::ostream& out = std::cout, bool colour = true);

}  // namespace scte_tools
