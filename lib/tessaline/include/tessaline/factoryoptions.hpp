// Hands a module's "options" block and its stream names to its filter, for the factories that take them.
#pragma once

#include <exception>
#include <string>

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/writewatch.hpp"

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

// Hands the keys "input" and "output", where given, to the filter: the names of the
// stream it takes and of the one it makes.
template <class F>
void apply_stream_names(ModuleKeys const& keys, F& filter) {
    if (auto const input = keys.optional_text("input"))
        filter.set_input_stream_name(*input);
    if (auto const output = keys.optional_text("output"))
        filter.set_output_stream_name(*output);
}

// Hands the key "stall_timeout_ms" of an output to its filter: how long its destination
// may take no bytes before the output is dropped (1 ms to WriteWatch::max_stall_ms).
template <class F>
void apply_stall_timeout(ModuleKeys const& keys, F& filter) {
    filter.set_stall_timeout(
        keys.number<int>("stall_timeout_ms", WriteWatch::default_stall_ms, {1, WriteWatch::max_stall_ms}));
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
