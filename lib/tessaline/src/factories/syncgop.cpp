#include <boost/make_shared.hpp>

#include "tessaline/factoryparams.hpp"
#include "tessaline/syncgop.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SyncGop(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    std::vector<std::string> streams;
    if (auto names = params.get_child_optional("streams"))
        for (auto const& [name, value] : *names)
            streams.push_back(name);
    bool const cue_frame = get_param_or_flag(params, "cue_frame", false);
    return boost::make_shared<SyncGop>(cue_frame, streams);
}

}  // namespace zq::korvalis::tessaline::flowassembler
