// Module class "AudioTrackSelector": reads its keys and builds the filter that makes stereo from two chosen channels.
#include "tessaline/audiotrackselector.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioTrackSelector":
//   left   integer, 0 or more  required  the input channel of output channel 0
//   right  integer, 0 or more  required  the input channel of output channel 1
// Streams: takes PCM streams (not coded ones); makes one stereo PCM stream named after the module.
// Commands:
//   gettrack, showtrack  GET  none  -
//     answer: 200, the input channels of output channels 0 and 1: "LEFT RIGHT" and a line break
//     effect: none
//   settrack             GET  [left=N&right=N]  "left" and "right"
//     answer: 200, "old LEFT RIGHT" and a line break, then "new LEFT RIGHT" and a line break; 400 when either is no
//       channel of the input
//     effect: output channels 0 and 1 take input channels N from the next packet on; without both arguments
//       nothing changes (and the answer says so)
boost::shared_ptr<Filter> create_AudioTrackSelector(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const right = keys.required_number<int>("right", non_negative<int>());
    int const left = keys.required_number<int>("left", non_negative<int>());
    return boost::make_shared<AudioTrackSelector>(left, right);
}

}  // namespace zq::korvalis::tessaline::flowassembler
