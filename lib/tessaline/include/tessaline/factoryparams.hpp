#pragma once

#include <string>

#include "tessaline/flowassembler.hpp"

// Reading rules the codec module factories share.
namespace zq::korvalis::tessaline::flowassembler {

// A flag: an absent key gives def, a key without a value gives true; any other value is
// read by the tree's boolean conversion ("1", "0", "true", "false", blanks around them
// allowed) and any other text throws boost::property_tree::ptree_bad_data.
bool get_param_or_flag(ptree const& params, std::string const& name, bool def);

// Hands every child of the "options" subtree, in order, to the filter's set_option with
// the child's key and its own value.
template <class F>
void apply_options(F& filter, ptree const& params) {
    if (auto options = params.get_child_optional("options"))
        for (auto const& [key, child] : *options)
            filter.set_option(key, child.data());
}

}  // namespace zq::korvalis::tessaline::flowassembler
