// Module class "ShiftStreams": reads the shift and builds the filter that moves audio against video.
#include "tessaline/shiftstreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   shift_ms  integer milliseconds   0
boost::shared_ptr<Filter> create_ShiftStreams(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<ShiftStreams>(keys.number<int>("shift_ms", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler
