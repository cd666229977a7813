#include "tessaline/orderpacket.hpp"

#include <boost/make_shared.hpp>

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_OrderPacket(FactoryContext const& ctx) {
    return boost::make_shared<OrderPacket>(ctx.params->get<int>("region", 1000),
                                           ctx.params->get<int>("timeout_on_sync", 60000),
                                           ctx.params->get<int>("allowed_forward_jump", 60000));
}

}  // namespace zq::korvalis::tessaline::flowassembler
