#pragma once

#include <string>

#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// A flag: an absent key gives def, a key without a value gives true; any other value is
// read by the tree's boolean conversion ("1", "0", "true", "false", blanks around them
// allowed) and any other text throws boost::property_tree::ptree_bad_data.
bool get_param_or_flag(ptree const& params, std::string const& name, bool def);

}  // namespace zq::korvalis::tessaline::flowassembler
