// Module class "AudioTrackSelector": reads its keys and builds the filter that makes stereo from two chosen channels.
#include "tessaline/audiotrackselector.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AudioTrackSelector":
//   left   integer, 0 or more  required  the input channel of output channel 0
//   right  integer, 0 or more  required  the input channel of output channel 1
// Streams: takes PCM streams (not coded ones); makes one stereo PCM stream named after the module.
boost::shared_ptr<Filter> create_AudioTrackSelector(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const right = keys.required_number<int>("right", non_negative<int>());
    int const left = keys.required_number<int>("left", non_negative<int>());
    return boost::make_shared<AudioTrackSelector>(left, right);
}

}  // namespace zq::korvalis::tessaline::flowassembler
