// A module's writable view of its own configuration subtree, under the process-wide configuration lock.
#include "tessaline/moduleconfig.hpp"

#include <sstream>

#include "tessaline/buildcontext.hpp"
#include "tessaline/fautils.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Gives a module its parameter subtree to change in place and writes the whole configuration back
// to the cached file. Construction finds the subtree through the build context and locks a mutex
// shared by all instances.
utility::logger::category log_moduleconfig("flowassembler");

// Falls back to the caller's tree without a build context, for an unknown module name or for a
// module without parameters, so the result is never null.
boost::property_tree::ptree* module_params(std::string const& modname, boost::property_tree::ptree& fallback) {
    if (!g_bctx)
        return &fallback;
    auto it = g_bctx->_module_map.find(modname);
    if (it == g_bctx->_module_map.end())
        return &fallback;
    ModuleData& m = g_bctx->_modules.at(it->second);
    return m.params ? m.params : &fallback;
}

}  // namespace

std::mutex ModuleConfig::_mx;

ModuleConfig::ModuleConfig(std::string const& modname) : _ptree(module_params(modname, _empty)), _lock(_mx) {}

void ModuleConfig::save() {
    auto cached = g_config_ptr->get_optional<std::string>("cached_config");
    if (!cached)
        return;
    try {
        // The text is completed in memory first, so an exception while serialising leaves the file
        // untouched.
        std::ostringstream text;
        save_ptree(text, *g_config_ptr);
        util::replace_file(*cached, text.str());
    } catch (std::exception const& e) {
        utility::logger::log(log_moduleconfig, utility::logger::WARNING, "Error writing ", *cached, ": ", e.what());
    }
}

}  // namespace zq::korvalis::tessaline::flowassembler
