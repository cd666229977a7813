// Module class "HWImageResampler": reads the output size and crop and builds the Media SDK scaler.
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwimageresampler.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

constexpr Range<uint32_t> side{1, 4096};
constexpr Range<uint32_t> crop{0, 4096};

HWImageResampler::Options read_options(ModuleKeys const& options) {
    HWImageResampler::Options o;
    o.width = options.number<uint32_t>("width", 0, side);
    o.height = options.number<uint32_t>("height", 0, side);
    o.crop_left = options.number<uint32_t>("crop_left", 0, crop);
    o.crop_top = options.number<uint32_t>("crop_top", 0, crop);
    o.crop_right = options.number<uint32_t>("crop_right", 0, crop);
    o.crop_bottom = options.number<uint32_t>("crop_bottom", 0, crop);
    if (auto name = options.optional_text("colorspace")) {
        o.pix_fmt = details::HWImageResamplerContext::GetPixFmtByStr(*name);
        if (o.pix_fmt == AV_PIX_FMT_NONE)
            throw BadKey("key \"" + options.path_of("colorspace") + "\": value \"" + *name +
                         "\" is not \"yuv420p\", \"rgb\" or \"yuvy\"");
    }
    return o;
}

}  // namespace

// Keys of "HWImageResampler":
//   options                                block               none         the picture it makes:
//   options.width, options.height          integer, 1 to 4096  the input's  output size
//   options.crop_left, options.crop_right  integer, 0 to 4096  0            pixels cut off the left and the right of
//                                                                           the input
//   options.crop_top, options.crop_bottom  integer, 0 to 4096  0            pixels cut off the top and the bottom
//   options.colorspace                     name                yuv420p      the pixel format the output describes:
//                                                                           "yuv420p", "rgb" or "yuvy"; pictures stay
//                                                                           planar 4:2:0
// Streams: takes the decoded video in Media SDK surfaces; makes one stream named after the module.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
boost::shared_ptr<Filter> create_HWImageResampler(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    HWImageResampler::Options options;
    if (ptree const* block = keys.child("options"))
        options = read_options(ModuleKeys(*block, keys.path_of("options")));
    return boost::make_shared<HWImageResampler>(options);
}

}  // namespace zq::korvalis::tessaline::flowassembler
