// Module class "ShiftStreams": reads the shift and builds the filter that moves audio against video.
#include "tessaline/shiftstreams.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ShiftStreams":
//   shift_ms  integer  0  milliseconds the audio is moved against the video; changed over HTTP
// Streams: passes every stream on under its name.
// Commands:
//   shift/get  GET  none  -
//     answer: 200, the audio shift in milliseconds
//     effect: none
//   shift/<ms>  GET  none  no
//     answer: 200; 400 unless whole milliseconds
//     effect: from the next packet on, audio timestamps move by that many milliseconds against the video
//       (negative: earlier); an audio packet that would not come after the last one passed is dropped
boost::shared_ptr<Filter> create_ShiftStreams(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<ShiftStreams>(keys.number<int>("shift_ms", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler
