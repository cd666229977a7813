// Keys of module class "HWImageResampler":
//   options  block  (none)  the picture it makes:
//     width        integer 1..4096   output width (the input's)
//     height       integer 1..4096   output height (the input's)
//     crop_left    integer 0..4096   pixels cut off the left of the input (0)
//     crop_top     integer 0..4096   pixels cut off the top (0)
//     crop_right   integer 0..4096   pixels cut off the right (0)
//     crop_bottom  integer 0..4096   pixels cut off the bottom (0)
//     colorspace   name              the pixel format the output describes: "yuv420p",
//                                    "rgb" or "yuvy" (yuv420p); pictures stay planar 4:2:0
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

boost::shared_ptr<Filter> create_HWImageResampler(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    HWImageResampler::Options options;
    if (ptree const* block = keys.child("options"))
        options = read_options(ModuleKeys(*block, keys.path_of("options")));
    return boost::make_shared<HWImageResampler>(options);
}

}  // namespace zq::korvalis::tessaline::flowassembler
