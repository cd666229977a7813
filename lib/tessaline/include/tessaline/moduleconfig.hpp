// A module's writable view of its own configuration subtree, under the process-wide configuration lock.
#pragma once

#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace zq::korvalis::tessaline::flowassembler {

// A module's writable view of its own parameter subtree in the active configuration.
// Every view holds the process-wide configuration lock while it lives; a thread must
// not open a second view while it holds one.
struct ModuleConfig {
    explicit ModuleConfig(std::string const& modname);
    ModuleConfig(ModuleConfig const&) = delete;
    ModuleConfig& operator=(ModuleConfig const&) = delete;

    // Writes the whole active configuration to the file named by its "cached_config"
    // key, through a synced temporary renamed into place. Without that key nothing is
    // written; a failure is logged and the old file stays.
    void save();

    boost::property_tree::ptree _empty;
    // The tree the view edits: the module's subtree, or _empty for an unknown module.
    boost::property_tree::ptree* _ptree;

private:
    static std::mutex _mx;
    std::lock_guard<std::mutex> _lock;
};

}  // namespace zq::korvalis::tessaline::flowassembler
