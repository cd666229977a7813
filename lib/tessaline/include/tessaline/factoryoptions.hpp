#pragma once

#include <boost/property_tree/ptree.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// Hands every child of the module's "options" subtree, key and own text, in order, to
// the filter's set_option.
template <class F>
void apply_options(boost::property_tree::ptree const& params, F& filter) {
    if (auto const options = params.get_child_optional("options"))
        for (auto const& [key, child] : *options)
            filter.set_option(key, child.data());
}

}  // namespace zq::korvalis::tessaline::flowassembler
