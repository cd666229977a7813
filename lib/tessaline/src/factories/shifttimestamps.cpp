// Module class "ShiftTimestamps": reads the shift and builds the filter that moves a channel's streams back.
#include "tessaline/shifttimestamps.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   offset  64-bit integer microseconds   -1: learnt from the first packets
boost::shared_ptr<Filter> create_ShiftTimestamps(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<ShiftTimestamps>(keys.number<command::ts_type>("offset", ShiftTimestamps::learn));
}

}  // namespace zq::korvalis::tessaline::flowassembler
