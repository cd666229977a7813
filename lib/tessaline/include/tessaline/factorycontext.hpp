// What a module factory receives and may throw, without the configuration machinery.
#pragma once

#include <set>
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

namespace zq::korvalis::tessaline {
class Filter;
}

namespace zq::korvalis::tessaline::flowassembler {

using ptree = boost::property_tree::ptree;

// What every module factory receives.
struct FactoryContext {
    ptree const* g = nullptr;       // the whole configuration; left null
    ptree const* params = nullptr;  // the module's parameter subtree, or an empty tree
    std::string suffix;             // the module name's text after "#"
    // Where ModuleKeys records the keys the factory declared; null outside the builder.
    std::set<std::string>* declared_keys = nullptr;
};

using factory_function = boost::shared_ptr<Filter> (*)(FactoryContext const&);

// A configuration the job cannot run with; the text says where the fault lies. The host
// logs it and ends with exit status 1.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace zq::korvalis::tessaline::flowassembler
