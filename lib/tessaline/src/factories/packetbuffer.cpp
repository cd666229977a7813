// Module class "PacketBuffer": reads the delay and builds the delay line.
#include "tessaline/packetbuffer.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "PacketBuffer":
//   duration  number, 0 to 86400000  5000  milliseconds every media packet is held; fractions are cut off
// Streams: passes every stream on under its name, each packet later by the delay.
boost::shared_ptr<Filter> create_PacketBuffer(FactoryContext const& ctx) {
    auto const ms = ModuleKeys(ctx).number<double>("duration", 5000, {0, 86400000});
    return boost::make_shared<PacketBuffer>(static_cast<int>(ms));
}

}  // namespace zq::korvalis::tessaline::flowassembler
