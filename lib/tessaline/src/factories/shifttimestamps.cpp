// Module class "ShiftTimestamps": reads the shift and builds the filter that moves a channel's streams back.
#include "tessaline/shifttimestamps.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ShiftTimestamps":
//   offset  64-bit integer  -1  microseconds taken off every timestamp; -1: the smallest decode time among the first
//                               packets
// Streams: passes every stream on under its name.
boost::shared_ptr<Filter> create_ShiftTimestamps(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<ShiftTimestamps>(keys.number<command::ts_type>("offset", ShiftTimestamps::learn));
}

}  // namespace zq::korvalis::tessaline::flowassembler
