#include "tessaline/tsnormalizer.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_TSNormalizer(FactoryContext const& ctx) {
    return boost::make_shared<TSNormalizer>(ctx.params->get<command::ts_type>("max_jump", 1000),
                                            ctx.params->get<bool>("continue_on_jump", true),
                                            ctx.params->get<bool>("scte_remux", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler
