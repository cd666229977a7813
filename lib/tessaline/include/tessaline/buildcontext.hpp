#pragma once

#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>

#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

enum ModuleFlags { FLAG_SOURCE = 1, FLAG_Y = 2, FLAG_T = 4 };

// One configured module.
struct ModuleData {
    std::string name;                 // the module's key, "#" suffix included
    std::string klass;                // its class name
    std::string suffix;               // the text after "#"
    ptree* params = nullptr;          // its subtree in the active configuration, or null
    boost::shared_ptr<Filter> filter; // empty until created
    boost::optional<int> prev;
    int index = 0;                    // position in the module table
    int flags = 0;

    bool is_source() const { return flags & FLAG_SOURCE; }
};

// The build state of one job. Its module table owns the created filters.
class BuildContext {
public:
    explicit BuildContext(ptree& stream) : _ptree(stream) {}
    BuildContext(BuildContext const&) = delete;
    BuildContext& operator=(BuildContext const&) = delete;

    // The entry of name, appended when new.
    ModuleData& add_module(std::string const& name);

    // One edge m1 -> m2 of the final graph: each module is created on its first edge,
    // named, and joined to the analyser; then m1 is joined to m2.
    void create_and_connect(ModuleData& m1, ModuleData& m2);

    ptree& _ptree;
    std::vector<ModuleData> _modules;
    std::unordered_map<std::string, unsigned> _module_map;
    boost::shared_ptr<FilterBase> _analyzer;

private:
    // Creates the module's filter unless it exists; true when it did.
    bool create(ModuleData& m);
};

// The build state of the running job, kept after building.
extern boost::optional<BuildContext> g_bctx;

// One Graphviz edge line: "m1" -> "m2";
void output_dot(ModuleData const& m1, ModuleData const& m2, std::ostream& os);

}  // namespace zq::korvalis::tessaline::flowassembler
