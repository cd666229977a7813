// Module class "ImageResampler": builds the libswscale picture converter from its options.
#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/imageresampler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ImageResampler":
//   options                                block           none         the output, read at the first picture:
//   options.width, options.height          integer         the input's  picture size; with one of them given, the
//                                                                       other follows the display aspect
//   options.colorspace                     text            "yuv420p"    the output's FFmpeg pixel format
//   options.crop_left, options.crop_right  integer         0            pixels cut off the left and the right of the
//                                                                       input
//   options.crop_top, options.crop_bottom  integer         0            pixels cut off the top and the bottom
//   options.sar                            rational        1            the output's sample aspect ratio
//   options.keep_dar                       present or not  absent       the output keeps the uncropped input's
//                                                                       display aspect, through its sample aspect
//                                                                       ratio
//   options.width16                        present or not  absent       rounds the width to a multiple of 16 instead
//                                                                       of 2
//   options.deinterlace                    integer         0            non-zero: deinterlaces
//   options.try_delegate                   present or not  absent       passes pictures unscaled when size, format
//                                                                       and display aspect already match, whatever
//                                                                       the sample aspect
// Streams: takes the video stream of its first video packet; makes one raw video stream named after the module.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
boost::shared_ptr<Filter> create_ImageResampler(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto resampler = boost::make_shared<ImageResampler>();
    apply_options(keys, *resampler);
    return resampler;
}

}  // namespace zq::korvalis::tessaline::flowassembler
