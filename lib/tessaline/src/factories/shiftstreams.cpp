// Module class "ShiftStreams": reads the shift and builds the filter that moves audio against video.
#include "tessaline/shiftstreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ShiftStreams":
//   shift_ms  integer  0  milliseconds the audio is moved against the video; changed over HTTP
// Streams: passes every stream on under its name.
boost::shared_ptr<Filter> create_ShiftStreams(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<ShiftStreams>(keys.number<int>("shift_ms", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler
