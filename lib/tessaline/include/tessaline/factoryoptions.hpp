#pragma once

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Hands every child of the module's "options" subtree, key and own text, in order, to
// the filter's set_option.
template <class F>
void apply_options(boost::property_tree::ptree const& params, F& filter) {
    if (auto const options = params.get_child_optional("options"))
        for (auto const& [key, child] : *options)
            filter.set_option(key, child.data());
}

// The filter of a module whose one key is its "options" block.
template <class F>
boost::shared_ptr<F> create_with_options(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"options"});
    auto filter = boost::make_shared<F>();
    apply_options(keys.tree(), *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
