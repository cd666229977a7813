#include "tessaline/_orderpacket.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create__OrderPacket(FactoryContext const& ctx) {
    return boost::make_shared<LegacyOrderPacket>(ctx.params->get<int64_t>("region", 1000),
                                                 ctx.params->get<int64_t>("timeout_on_sync", 60000));
}

}  // namespace zq::korvalis::tessaline::flowassembler
