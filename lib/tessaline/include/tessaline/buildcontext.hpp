// The build state of one job: the "stream" section expanded into a module table and a graph of edges.
#pragma once

#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/function.hpp>
#include <boost/graph/adjacency_list.hpp>
#include <boost/optional.hpp>

#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

enum ModuleFlags { FLAG_SOURCE = 1, FLAG_Y = 2, FLAG_T = 4 };

// One configured module.
struct ModuleData {
    std::string name;                  // the module's key, "#" suffix included
    std::string klass;                 // its class name
    std::string suffix;                // the text after "#"
    std::string block;                 // the block its parameters come from, else its first block
    ptree* params = nullptr;           // its subtree in the active configuration, or null
    boost::shared_ptr<Filter> filter;  // empty until created
    boost::optional<int> prev;
    int index = 0;  // position in the module table
    int flags = 0;

    bool is_source() const { return flags & FLAG_SOURCE; }
};

// The module graph: vertices are module indices; each vertex's out-edges are an ordered
// set, so an edge is stored once and targets are visited in ascending index.
using graph_type = boost::adjacency_list<boost::setS, boost::vecS, boost::bidirectionalS>;
using callback_type = boost::function<void(ModuleData&, ModuleData&)>;

// The build state of one job: the "stream" section expanded into a module table and a
// graph of edges. Its module table owns the created filters.
class BuildContext {
public:
    // The modules that take a block's input and those whose output leaves it.
    struct PipeData {
        int _active = 0;  // non-zero while the block is being expanded
        std::vector<std::string> _heads;
        std::vector<std::string> _tails;
    };

    explicit BuildContext(ptree& stream) : _ptree(stream) {}
    BuildContext(BuildContext const&) = delete;
    BuildContext& operator=(BuildContext const&) = delete;

    // The entry of name, appended when new.
    ModuleData& add_module(std::string const& name);

    // Expands the section and calls cb once per edge of the final graph, by ascending
    // source index, then ascending target index. Pass-through modules (class empty or
    // exactly "Thread") are resolved away; a module without edges is never reported.
    // The same as expand, then report.
    void build(callback_type const& cb);
    // Fills the module table and the final graph.
    void expand();
    // Calls cb once per edge of the final graph, in the order above.
    void report(callback_type const& cb);

    // Throws ConfigError for the first module (in table order, pass-through modules
    // aside) whose class is missing or matches no factory, before anything is created.
    void check_classes() const;

    // Expands one block into g; a block met again while it is being expanded throws
    // ConfigError.
    PipeData& build_pipeline(std::string const& name, ptree& block, graph_type& g);

    // Adds to dst an edge from current to every real module that next leads to in src,
    // walking through pass-through modules.
    void connect_adjacent(int current, int next, graph_type const& src, graph_type& dst);

    // One edge m1 -> m2 of the final graph: each module is created on its first edge,
    // named, and joined to the analyser; then m1 is joined to m2. A factory's error
    // becomes ConfigError naming the module's block and name; keys of the module that its
    // factory did not read are logged as unknown.
    void create_and_connect(ModuleData& m1, ModuleData& m2);

    std::unordered_map<std::string, PipeData> _pipelines;
    ptree& _ptree;
    std::vector<ModuleData> _modules;
    std::unordered_map<std::string, unsigned> _module_map;
    graph_type _g;
    boost::shared_ptr<FilterBase> _analyzer;

private:
    // Creates the module's filter unless it exists; true when it did.
    bool create(ModuleData& m);
    void register_modules();
    void register_module(std::string const& block, std::string const& key, ptree& params);
    // The heads and tails of one element of the block block_name: a module, or "@" and
    // the blocks it refers to.
    PipeData expand_element(std::string const& block_name, std::string const& key, graph_type& g);
    void add_edges(std::vector<std::string> const& from, std::vector<std::string> const& to, graph_type& g);
    bool is_pass_through(size_t index) const;
    // Throws ConfigError when pass-through modules form a ring.
    void reject_pass_through_cycles(graph_type const& g) const;
};

// The build state of the running job, kept after building.
extern boost::optional<BuildContext> g_bctx;

// One Graphviz edge line: "m1" -> "m2";
void output_dot(ModuleData const& m1, ModuleData const& m2, std::ostream& os);

}  // namespace zq::korvalis::tessaline::flowassembler
