// The printing of a decoded SCTE 35 section as JSON.
#pragma once

#include <iostream>

#include "scte/splice_info_section.hpp"

namespace scte_tools {

// Writes a decoded section in the SCTE-35 JSON form.
void json_output(scte_35::SpliceInfoSection const& section, std::ostream& out = std::cout);

}  // namespace scte_tools
