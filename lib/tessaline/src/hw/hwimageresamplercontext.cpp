// The hardware resampler's output description, which owns the video processing session.
#include "tessaline/hw/hwimageresamplercontext.hpp"

#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline::details {

namespace {

// Sets up a hardware video processing session that crops and scales frames, and describes the
// stream that comes out of it. The constructor settles the output size, describes the input and
// output frames, and then runs three setup calls in order, each working on what the earlier lines
// filled in. Params, Resources and mfxParamsVideo are shared by those calls, and the destructor
// gives the same Resources back. A setup call that returns an error status ends construction with
// an exception.
mfxFrameInfo nv12(uint32_t width, uint32_t height) {
    mfxFrameInfo fi = {};
    fi.FourCC = MFX_FOURCC_NV12;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    fi.Width = fi.CropW = static_cast<mfxU16>(width);
    fi.Height = fi.CropH = static_cast<mfxU16>(height);
    return fi;
}

// The picture left inside the crops of one side; both crops count.
mfxU16 cropped(uint32_t side, uint32_t before, uint32_t after, char const* what) {
    // The sum is taken in 64 bits so that two huge crops cannot wrap round to a small number and
    // pass. A width of 1920 with crops of 8 and 8 gives 1904, while 960 and 960 throw.
    if (uint64_t{before} + after >= side)
        throw std::runtime_error("InitParamsVPP : crops of " + std::to_string(before) + " and " +
                                 std::to_string(after) + " leave nothing of the input's " + what + " of " +
                                 std::to_string(side));
    return static_cast<mfxU16>(side - before - after);
}

}  // namespace

// A zero width or height in g keeps that side of the source, each side on its own: 1280 by 0 on a
// 1920x1080 source gives 1280x1080.
HWImageResamplerContext::HWImageResamplerContext(std::string const& name,
                                                 boost::intrusive_ptr<command::VideoStreamInfo const> src,
                                                 Geometry const& g)
    : HWVideoStreamInfo(src, name),
      _width(g.width ? g.width : src->width()),
      _height(g.height ? g.height : src->height()),
      _PixelFormat(g.pix_fmt) {
    // Resources holds the addresses of sibling members, so this object has to stay in place for as
    // long as Resources is in use.
    Resources.pProcessor = &FrameProcessor;
    Resources.pVppParams = &mfxParamsVideo;
    Resources.pAllocator = &Allocator;

    sOwnFrameInfo& in = Params.frameInfo[0];
    in.nWidth = static_cast<mfxU16>(src->width());
    in.nHeight = static_cast<mfxU16>(src->height());
    in.CropX = static_cast<mfxU16>(g.crop_left);
    in.CropY = static_cast<mfxU16>(g.crop_top);
    in.CropW = cropped(src->width(), g.crop_left, g.crop_right, "width");
    in.CropH = cropped(src->height(), g.crop_top, g.crop_bottom, "height");
    sOwnFrameInfo& out = Params.frameInfo[1];
    out.nWidth = out.CropW = static_cast<mfxU16>(_width);
    out.nHeight = out.CropH = static_cast<mfxU16>(_height);
    frameInfo[0] = nv12(src->width(), src->height());
    frameInfo[1] = nv12(_width, _height);

    if (InitParamsVPP(&mfxParamsVideo, &Params) < MFX_ERR_NONE)
        throw std::runtime_error("InitParamsVPP ");
    if (ConfigVideoEnhancementFilters(&Params, &Resources) < MFX_ERR_NONE)
        throw std::runtime_error("ConfigVideoEnhancementFilters ");
    if (InitResources(&Resources, &mfxParamsVideo, Params.impLib) < MFX_ERR_NONE)
        throw std::runtime_error("InitResources ");
}

HWImageResamplerContext::~HWImageResamplerContext() {
    WipeResources(&Resources);
}

AVPixelFormat HWImageResamplerContext::GetPixFmtByStr(std::string const& name) {
    if (name == "yuv420p")
        return AV_PIX_FMT_YUV420P;
    if (name == "rgb")
        return AV_PIX_FMT_ARGB;
    // Names match exactly, and an unmatched one gives AV_PIX_FMT_NONE, for which bitrate() returns
    // 0.
    if (name == "yuvy")
        return AV_PIX_FMT_YUYV422;
    return AV_PIX_FMT_NONE;
}

uint32_t HWImageResamplerContext::bitrate() const {
    int const size = av_image_get_buffer_size(_PixelFormat, static_cast<int>(_width), static_cast<int>(_height), 1);
    command::rational_type const rate = fps();
    if (size <= 0 || rate.numerator() <= 0 || rate.denominator() <= 0)
        return 0;
    // The product needs 64 bits: a 1920x1080 yuv420p frame of 3110400 bytes times 30000 is far
    // beyond 32.
    return static_cast<uint32_t>(int64_t{size} * rate.numerator() / rate.denominator());
}

}  // namespace zq::korvalis::tessaline::details
