/*
 * Reads an optional boolean key whose mere presence counts as true: only a missing key yields the
 * default, and an empty value never does.
 */
#include "tessaline/factoryparams.hpp"

namespace zq::korvalis::tessaline::flowassembler {

bool get_param_or_flag(ptree const& params, std::string const& name, bool def) {
    auto const child = params.get_child_optional(name);
    if (!child)
        return def;
    if (child->data().empty())
        return true;
    return child->get_value<bool>();
}

}  // namespace zq::korvalis::tessaline::flowassembler
