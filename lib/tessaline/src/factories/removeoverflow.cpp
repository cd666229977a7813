#include "tessaline/removeoverflow.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_RemoveOverflow(FactoryContext const& ctx) {
    std::set<std::string> streams;
    if (auto names = ctx.params->get_child_optional("streams"))
        for (auto const& [name, value] : *names)
            if (!name.empty())
                streams.insert(name);
    return boost::make_shared<RemoveOverflow>(ctx.params->get<int>("segment_length", 4),
                                              ctx.params->get<int>("size_ts", 32), streams);
}

}  // namespace zq::korvalis::tessaline::flowassembler
