// Hands a module's "options" block to its filter's set_option, for the factories that take one.
#pragma once

#include <exception>
#include <string>

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Hands every child of the module's "options" block, key and own text, in order, to the
// filter's set_option; a value the filter refuses is a BadKey naming the option.
template <class F>
void apply_options(ModuleKeys const& keys, F& filter) {
    auto const* options = keys.child("options");
    if (!options)
        return;
    for (auto const& [key, child] : *options) {
        try {
            filter.set_option(key, child.data());
        } catch (std::exception const& e) {
            throw BadKey("key \"" + keys.path_of("options." + key) + "\": value \"" + child.data() +
                         "\" is refused: " + e.what());
        }
    }
}

// The filter of a module whose one key is its "options" block.
template <class F>
boost::shared_ptr<F> create_with_options(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"options"});
    auto filter = boost::make_shared<F>();
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
