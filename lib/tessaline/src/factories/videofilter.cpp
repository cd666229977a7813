// Module class "VideoFilter": builds the older fixed-chain video filter from its options.
#include "tessaline/videofilter.hpp"

#include "tessaline/factoryoptions.hpp"

// Keys of a "VideoFilter" module:
//   options  block  -  the chain's stages, read at the first picture

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_VideoFilter(FactoryContext const& ctx) {
    return create_with_options<VideoFilter>(ctx);
}

}  // namespace zq::korvalis::tessaline::flowassembler
