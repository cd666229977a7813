// Module class "OrderPacket": reads its region and jump limits and builds the packet-ordering filter.
#include "tessaline/orderpacket.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "OrderPacket":
//   region                integer, 0 or more  1000   milliseconds of packets held to put them in order
//   timeout_on_sync       integer, 0 or more  60000  milliseconds the streams are waited for to start together
//   allowed_forward_jump  integer, 0 or more  60000  the largest jump ahead, in milliseconds, passed without losing
//                                                    sync
// Streams: passes every stream on under its name, in order.
boost::shared_ptr<Filter> create_OrderPacket(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<OrderPacket>(keys.number<int>("region", 1000, non_negative<int>()),
                                           keys.number<int>("timeout_on_sync", 60000, non_negative<int>()),
                                           keys.number<int>("allowed_forward_jump", 60000, non_negative<int>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler
