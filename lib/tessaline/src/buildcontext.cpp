#include "tessaline/buildcontext.hpp"

#include <ostream>

namespace zq::korvalis::tessaline::flowassembler {

boost::optional<BuildContext> g_bctx;

ModuleData& BuildContext::add_module(std::string const& name) {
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

bool BuildContext::create(ModuleData& m) {
    if (m.filter)
        return false;
    static ptree const no_params;
    m.filter = build_module(m.klass, m.suffix, m.params ? *m.params : no_params);
    m.filter->set_name(m.name);
    if (_analyzer)
        m.filter | _analyzer;
    return true;
}

void BuildContext::create_and_connect(ModuleData& m1, ModuleData& m2) {
    create(m1);
    if (create(m2))
        m2.flags &= ~FLAG_SOURCE;
    m1.filter | m2.filter;
}

void output_dot(ModuleData const& m1, ModuleData const& m2, std::ostream& os) {
    os << '"' << m1.name << "\" -> \"" << m2.name << "\";\n";
}

}  // namespace zq::korvalis::tessaline::flowassembler
