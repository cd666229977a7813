// Module class "_OrderPacket": reads its keys and builds the LegacyOrderPacket, the older packet-ordering filter.
#include "tessaline/_orderpacket.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "_OrderPacket":
//   region           64-bit integer, 0 or more  1000   milliseconds of packets held to put them in order
//   timeout_on_sync  64-bit integer, 0 or more  60000  milliseconds the streams are waited for after a jump
// The older ordering filter; OrderPacket replaces it.
//
// Streams: passes every stream on under its name, in order and re-stamped.
boost::shared_ptr<Filter> create__OrderPacket(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<LegacyOrderPacket>(
        keys.number<int64_t>("region", 1000, non_negative<int64_t>()),
        keys.number<int64_t>("timeout_on_sync", 60000, non_negative<int64_t>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler
