// Module class "VideoFilter": builds the older fixed-chain video filter from its options.
#include "tessaline/videofilter.hpp"

#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "VideoFilter":
//   options  block  none  the chain's stages, read at the first picture: "width", "height" (the other follows the
//                         aspect), "crop_left", "crop_top", "crop_right", "crop_bottom", "colorspace" (pixel format),
//                         "fps", "sar", "dar", "keep_dar", "deinterlace" ("yadif", "w3fdif", "kerndeint"), "mcdeint",
//                         "eq", "histeq", "unsharp", "pp", "threads"
// Deprecated: VideoFilters does the same and more.
//
// Streams: takes the video stream of its first video packet; makes one raw video stream named after the module.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
boost::shared_ptr<Filter> create_VideoFilter(FactoryContext const& ctx) {
    return create_with_options<VideoFilter>(ctx);
}

}  // namespace zq::korvalis::tessaline::flowassembler
