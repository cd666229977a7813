#include <boost/make_shared.hpp>

#include "tessaline/hlstable.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HlsTable(FactoryContext const& ctx) {
    return boost::make_shared<HlsTable>(ctx.params->get<std::string>("host_name", ""),
                                        ctx.params->get<std::string>("host_address", ""));
}

}  // namespace zq::korvalis::tessaline::flowassembler
