// The keys each module class takes, as the module reference documents them; the table is made from the factories.
#pragma once

#include <span>
#include <string_view>

#include "tessaline/factorycontext.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// One class's entry of the reference: its keys at the top of a module, in the order its
// Keys table gives them. A key of any name is written as a placeholder ("<stream name>").
struct DocumentedKeys {
    factory_function factory;
    std::string_view name;
    std::span<std::string_view const> keys;
};

// The entry of the class a factory builds; null for a factory the reference lacks.
DocumentedKeys const* documented_keys(factory_function factory);

// The keys every module takes ("class", "queue_bytes").
std::span<std::string_view const> keys_of_every_module();

}  // namespace zq::korvalis::tessaline::flowassembler
