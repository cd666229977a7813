// The build state of one job: the "stream" section expanded into a module table and a graph of edges.
#include "tessaline/buildcontext.hpp"

#include <iostream>
#include <set>
#include <sstream>

#include <boost/property_tree/exceptions.hpp>

#include "tessaline/keyhint.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Turns the blocks of the "stream" section into modules and the edges between them, then lets a
// callback act on each edge. Modules are registered first, so every plain key has an index; that
// index is also the vertex number in both graphs. Blocks are expanded into a first graph, and
// modules that only pass data through are cut out of it to give the final one. create and
// create_and_connect build the filters on demand, so a module used by several edges is made once.
utility::logger::category log_buildcontext("flowassembler");

// A configuration the job cannot run with.
template <class... Args>
[[noreturn]] void fatal_configuration(Args const&... args) {
    std::ostringstream text;
    (text << ... << args);
    throw ConfigError(text.str());
}

// The tree's missing-path error for a reference to a block the section lacks, saying
// which block refers to it, and how.
class MissingBlock : public boost::property_tree::ptree_bad_path {
public:
    // The text is put together here because what() is noexcept and returns a pointer that must
    // live as long as the exception. The base is constructed before _text, so its own message can
    // already be used.
    MissingBlock(std::string const& name, std::string const& block, std::string const& key)
        : ptree_bad_path("No such node", ptree::path_type(name)),
          _text(std::string(ptree_bad_path::what()) + ": block \"" + block + "\" refers to it in \"" + key +
                "\", and the \"stream\" section has no block of that name") {}
    char const* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

bool is_reference(std::string const& key) {
    return key.starts_with('@');
}

// Where a module sits, as configuration errors name it.
std::string place_of(ModuleData const& m) {
    return "block \"" + m.block + "\", module \"" + m.name + "\"";
}

bool has_class_key(ModuleData const& m) {
    return m.params && m.params->find("class") != m.params->not_found();
}

// The builder reads "class" itself; every other key is the factory's. The line names the
// keys the class takes, as the module reference lists them, and the nearest of them.
void warn_unknown_keys(ModuleData const& m, ptree const& params, std::set<std::string> const& declared) {
    // A ptree may hold the same key several times; the set keeps it to one warning per key.
    std::set<std::string> warned;
    for (auto const& [key, value] : params)
        if (key != "class" && !declared.contains(key) && warned.insert(key).second) {
            auto const hint = unknown_key_hint(m.klass, key);
            utility::logger::log(log_buildcontext, utility::logger::WARNING, "unknown key ", key, " in module ", m.name,
                                 hint.empty() ? "" : " (" + hint + ")");
        }
}

// A factory's error as the one line that names the module.
[[noreturn]] void refuse_module(ModuleData const& m) {
    // Call this only from inside a catch block: the bare throw raises the current exception again
    // so that it can be sorted by type, and without one the program would terminate. The ptree
    // errors must stand before std::exception, their base, or their key and value would be lost
    // from the message.
    try {
        throw;
    } catch (ConfigError const& e) {
        throw ConfigError(std::string(e.what()) + " in " + place_of(m));
    } catch (boost::property_tree::ptree_bad_path const& e) {
        throw ConfigError("Bad configuration in " + place_of(m) + ": key \"" + e.path<ptree::path_type>().dump() +
                          "\" is missing");
    } catch (boost::property_tree::ptree_bad_data const& e) {
        throw ConfigError("Bad configuration in " + place_of(m) + ": value \"" + e.data<std::string>() +
                          "\" cannot be read");
    } catch (std::exception const& e) {
        throw ConfigError("Bad configuration in " + place_of(m) + ": " + e.what());
    }
}

}  // namespace

boost::optional<BuildContext> g_bctx;

ModuleData& BuildContext::add_module(std::string const& name) {
    // The size is read before the push, so a new module gets the slot about to be filled: with
    // three modules present it becomes number 3. A known name keeps its index and data.
    auto [it, added] = _module_map.emplace(name, static_cast<unsigned>(_modules.size()));
    if (added) {
        ModuleData m;
        m.index = static_cast<int>(it->second);
        _modules.push_back(std::move(m));
    }
    ModuleData& m = _modules[it->second];
    m.name = name;
    return m;
}

// A module may be named in several places, but only one of them may carry parameters. They are
// kept as a pointer into the tree, so the tree must stay in place and unchanged while modules are
// being built.
void BuildContext::register_module(std::string const& block, std::string const& key, ptree& params) {
    ModuleData& d = add_module(key);
    // The first mention counts as the module's block until a mention with parameters turns up, so
    // that errors point to where it is configured.
    if (d.block.empty() || (!params.empty() && (!d.params || d.params->empty())))
        d.block = block;
    if (!d.params || d.params->empty()) {
        d.params = &params;
    } else if (!params.empty()) {
        std::cerr << "Дважды указаны параметры для модуля " << key << '\n';
        fatal_configuration("Parameters specified twice for ", key, " module");
    }
    // An explicit "class" wins, then the part before "#", then the whole key: "A#2" without a
    // class gives class A and suffix 2. The suffix is cleared because an earlier mention without
    // parameters may have set it from the name.
    if (auto klass = d.params->find("class"); klass != d.params->not_found()) {
        d.klass = klass->second.data();
        d.suffix.clear();
    } else if (auto hash = key.find('#'); hash != std::string::npos) {
        d.klass = key.substr(0, hash);
        d.suffix = key.substr(hash + 1);
    } else {
        d.klass = key;
    }
}

void BuildContext::register_modules() {
    for (auto& [name, block] : _ptree)
        for (auto& [key, params] : block)
            if (!is_reference(key))
                register_module(name, key, params);
}

// An empty class belongs to the placeholders of empty blocks, which build_pipeline adds without
// registering. Both kinds only join their neighbours and drop out of the final graph.
bool BuildContext::is_pass_through(size_t index) const {
    auto const& klass = _modules[index].klass;
    return klass.empty() || klass == "Thread";
}

// Joins each tail to each head, so two tails and three heads give six edges. The names must
// already be in _module_map, or at() throws.
void BuildContext::add_edges(std::vector<std::string> const& from, std::vector<std::string> const& to, graph_type& g) {
    for (auto const& tail : from)
        for (auto const& head : to)
            boost::add_edge(_module_map.at(tail), _module_map.at(head), g);
}

// Gives the entry and exit modules of one block element. A plain key is both; a reference may name
// several blocks, which then stand side by side with their heads and tails pooled.
BuildContext::PipeData BuildContext::expand_element(std::string const& block_name, std::string const& key,
                                                    graph_type& g) {
    PipeData element;
    if (!is_reference(key)) {
        element._heads = element._tails = {key};
        return element;
    }
    for (auto const& name : split_blocks(key.substr(1))) {
        // Only a top-level block is meant: an empty name or one holding "." would
        // otherwise reach the whole section or a module's parameters as a path.
        auto block = _ptree.find(name);
        if (block == _ptree.not_found())
            throw MissingBlock(name, block_name, key);
        PipeData const& sub = build_pipeline(name, block->second, g);
        element._heads.insert(element._heads.end(), sub._heads.begin(), sub._heads.end());
        element._tails.insert(element._tails.end(), sub._tails.begin(), sub._tails.end());
    }
    return element;
}

// Chains the elements of a block and returns its ends. Where block b holds x and y, a block of a,
// @b and c gives the edges a to x, x to y and y to c, with head a and tail c. The _active count is
// above zero while a block is being expanded, so meeting it again then means that it refers to
// itself.
BuildContext::PipeData& BuildContext::build_pipeline(std::string const& name, ptree& block, graph_type& g) {
    PipeData& pipe = _pipelines[name];
    if (pipe._active)
        fatal_configuration("Cyclic reference to block ", name);
    // Every block named "connect" adds its own edges; any other name is expanded once.
    if (!pipe._heads.empty() && name != "connect")
        return pipe;
    ++pipe._active;
    if (block.empty()) {
        // An empty block still needs a head and a tail, or the elements around a reference to it
        // would not be joined.
        auto const& placeholder = add_module("NOP#" + std::to_string(_modules.size()));
        pipe._heads = pipe._tails = {placeholder.name};
    } else {
        std::vector<std::string> previous;
        for (auto& [key, sub] : block) {
            PipeData element = expand_element(name, key, g);
            if (previous.empty())
                pipe._heads = std::move(element._heads);
            else
                add_edges(previous, element._heads, g);
            // Copied before the next line moves the tails away; swapping the two would leave
            // previous empty and break the chain.
            previous = element._tails;
            pipe._tails = std::move(element._tails);
        }
    }
    --pipe._active;
    return pipe;
}

// A depth-first walk along pass-through modules only: reaching one that is still being walked
// means a ring. A ring that includes a real module is accepted, because connect_adjacent stops at
// that module.
void BuildContext::reject_pass_through_cycles(graph_type const& g) const {
    enum Mark { unseen, walking, done };
    std::vector<Mark> marks(boost::num_vertices(g), unseen);
    auto walk = [&](auto& self, size_t v) -> void {
        marks[v] = walking;
        for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) {
            auto n = boost::target(*e, g);
            if (!is_pass_through(n) || marks[n] == done)
                continue;
            if (marks[n] == walking)
                fatal_configuration("Cyclic reference to module ", _modules[n].name);
            self(self, n);
        }
        marks[v] = done;
    };
    for (size_t v = 0; v < marks.size(); ++v)
        if (is_pass_through(v) && marks[v] == unseen)
            walk(walk, v);
}

// Keeps current fixed while next moves on through pass-through modules, so a to t to b, with t a
// Thread, becomes a to b. A real module ends that branch.
void BuildContext::connect_adjacent(int current, int next, graph_type const& src, graph_type& dst) {
    for (auto [e, end] = boost::out_edges(next, src); e != end; ++e) {
        auto n = static_cast<int>(boost::target(*e, src));
        if (is_pass_through(n))
            connect_adjacent(current, n, src, dst);
        else
            boost::add_edge(current, n, dst);
    }
}

void BuildContext::build(callback_type const& cb) {
    expand();
    report(cb);
}

// The order matters: edges need registered modules, and the ring check has to precede the
// shortening. The finished graph is stored last, so an error on the way leaves _g as it was.
void BuildContext::expand() {
    register_modules();

    graph_type blocks;
    for (auto& [name, block] : _ptree)
        build_pipeline(name, block, blocks);

    // A ring of pass-through modules would make the walk below endless.
    reject_pass_through_cycles(blocks);
    graph_type modules;
    for (size_t i = 0; i < boost::num_vertices(blocks); ++i)
        if (!is_pass_through(i))
            connect_adjacent(static_cast<int>(i), static_cast<int>(i), blocks, modules);

    // Nothing leads into these vertices, so their data has to start there.
    for (size_t v = 0; v < boost::num_vertices(modules); ++v)
        if (boost::in_degree(v, modules) == 0)
            _modules[v].flags |= FLAG_SOURCE;
    _g = std::move(modules);
}

void BuildContext::report(callback_type const& cb) {
    for (size_t v = 0; v < boost::num_vertices(_g); ++v)
        for (auto [e, end] = boost::out_edges(v, _g); e != end; ++e)
            cb(_modules[v], _modules[boost::target(*e, _g)]);
}

// Finds unusable classes without creating any filter. It looks at _modules, so it has something to
// check only after expand has registered them. The error differs by whether the class was written
// out or taken from the module's name.
void BuildContext::check_classes() const {
    for (size_t i = 0; i < _modules.size(); ++i) {
        ModuleData const& m = _modules[i];
        if (is_pass_through(i) || lookup_factory(m.klass))
            continue;
        if (has_class_key(m))
            throw ConfigError("Unknown module class: " + m.klass + " in " + place_of(m) + ", key \"class\"");
        throw ConfigError("Missing class in " + place_of(m) + ": no key \"class\", and \"" + m.klass +
                          "\" names no module class");
    }
}

// Returns true only if the filter was made by this call, which create_and_connect uses to spot a
// new module. Factory errors leave through refuse_module with the module's place added.
bool BuildContext::create(ModuleData& m) {
    if (m.filter)
        return false;
    static ptree const no_params;
    ptree const& params = m.params ? *m.params : no_params;
    std::set<std::string> declared;
    try {
        m.filter = build_module(m.klass, m.suffix, params, &declared);
    } catch (...) {
        refuse_module(m);
    }
    // Has to follow the build, which is what fills the set of declared keys.
    warn_unknown_keys(m, params, declared);
    m.filter->set_name(m.name);
    if (_analyzer)
        m.filter | _analyzer;
    return true;
}

void BuildContext::create_and_connect(ModuleData& m1, ModuleData& m2) {
    create(m1);
    // A module first made as the receiving end has an input, so it loses its source mark; one made
    // earlier keeps its flags.
    if (create(m2))
        m2.flags &= ~FLAG_SOURCE;
    m1.filter | m2.filter;
}

// Writes a single edge in DOT syntax, such as "a" -> "b"; the enclosing graph is left to the
// caller.
void output_dot(ModuleData const& m1, ModuleData const& m2, std::ostream& os) {
    os << '"' << m1.name << "\" -> \"" << m2.name << "\";\n";
}

}  // namespace zq::korvalis::tessaline::flowassembler
