// ImageResampler: scales, crops and converts one stream's raw pictures with libswscale.
#include "tessaline/imageresampler.hpp"

#include <cstdlib>
#include <stdexcept>

#include <boost/rational.hpp>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_imageresampler("imageresampler");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

using Ratio = boost::rational<int64_t>;

// Ratios are worked out in 64 bits, because multiplying picture sizes by aspect terms can exceed
// an int.
Ratio wide(command::rational_type r) {
    return {r.numerator(), r.denominator()};
}

command::rational_type narrow(Ratio r) {
    return {static_cast<int>(r.numerator()), static_cast<int>(r.denominator())};
}

// "source" for the source's own ratio, "N:D", or "N" for N/1.
command::rational_type parse_sar(const std::string& text, command::rational_type source) {
    // "16:11" gives 16/11 and "2" gives 2/1. Text that does not start with a number makes
    // std::stoi throw, and a zero after the colon makes the rational throw.
    if (text == "source")
        return source;
    auto const colon = text.find(':');
    if (colon == std::string::npos)
        return {std::stoi(text), 1};
    return {std::stoi(text.substr(0, colon)), std::stoi(text.substr(colon + 1))};
}

// Moves the plane pointers past the rows and columns cut from the top and the left.
void crop_planes(uint8_t* planes[4], const int linesizes[4], AVPixelFormat fmt, uint32_t top, uint32_t left) {
    // The range is checked first because av_pix_fmt_desc_get returns null for an unknown format
    // and desc is used untested.
    if (fmt < 0 || fmt >= AV_PIX_FMT_NB)
        throw std::runtime_error("av_frame_crop error ");
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(fmt);
    bool planar = (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    // Planar here means that component i lives in plane i. NV12 fails this, as its U and V share
    // plane 1.
    for (int i = 0; planar && i < desc->nb_components; ++i)
        planar = desc->comp[i].plane == i;
    if (planar) {
        // For yuv420p with luma lines of 1920 bytes and chroma lines of 960, top 10 and left 20
        // move luma by 10 * 1920 + 20 = 19220 bytes and each chroma plane by 5 * 960 + 10 = 4810.
        planes[0] += static_cast<ptrdiff_t>(top) * linesizes[0] + left;
        for (int i = 1; i < 3; ++i)
            if (planes[i])
                planes[i] +=
                    static_cast<ptrdiff_t>(top >> desc->log2_chroma_h) * linesizes[i] + (left >> desc->log2_chroma_w);
        return;
    }
    // Here chroma samples cannot be split from their neighbours, so a cut that falls inside a
    // chroma block is refused rather than rounded.
    if (top % (1u << desc->log2_chroma_h) || left % (1u << desc->log2_chroma_w))
        throw std::runtime_error("av_frame_crop error ");
    int max_step[4];
    // Gives the bytes from one pixel to the next: 3 for rgb24, so a left crop of 10 moves the
    // pointer 30 bytes along the line.
    av_image_fill_max_pixsteps(max_step, nullptr, desc);
    planes[0] += static_cast<ptrdiff_t>(top) * linesizes[0] + static_cast<ptrdiff_t>(left) * max_step[0];
}

// The source pictures are read and scaled alike under both descriptions.
bool same_pictures(command::VideoStreamInfo const& a, command::VideoStreamInfo const& b) {
    // These are the source properties build_context works from. A difference in anything else,
    // such as the name, does not call for a new scaler.
    return a.width() == b.width() && a.height() == b.height() && a.pix_fmt() == b.pix_fmt() && a.aspect() == b.aspect();
}

}  // namespace

ImageResampler::ImageResampler() : _check(log_imageresampler) {
    utility::logger::log(
        log_imageresampler, WARNING,
        "ImageResampler module is deprecated and no longer supported. Use VideoFilters module instead");
}

// A missing key and an empty value are different answers: keep_dar, width16 and try_delegate count
// as set even with empty text.
std::optional<std::string> ImageResampler::option(const std::string& key) const {
    auto it = _options.find(key);
    if (it == _options.end())
        return std::nullopt;
    return it->second;
}

void ImageResampler::default_handler(const MessageBase* m) {
    // The same test opens the two handlers below, but there a message that fails it is worked on,
    // while here it is dropped.
    if (goes_by<command::VideoStreamInfo>(*m))
        pass_command(m);
}

// Binds to the first usable video stream it meets and drops packets of the others. Each packet of
// the bound stream is then either wrapped unchanged or resampled, as build_context decided.
void ImageResampler::handler(const command::MediaPacket* pkt) {
    if (goes_by<command::VideoStreamInfo>(*pkt))
        return pass_command(pkt);
    auto const stream = pkt->stream();
    auto const* video = video_of(stream.get());
    // Packets that are not usable raw video are dropped without binding, so a later packet can
    // still choose the stream.
    if (!_ctx) {
        if (!video || !_check.usable(*video, StreamUse::raw, _name))
            return;
        build_context(pkt);
        // The source's channel and then the new stream description go out before the first packet
        // that refers to them.
        pass_command(video->channel());
        pass_command(_ctx);
    }
    utility::logger::log(log_imageresampler, DEBUG, "handler:", *pkt);
    // A stream may come back as a new object under the same name; it is still ours. A packet
    // without a stream is not.
    if (stream != _ctx->_srcstream && (!stream || stream->name() != _ctx->_srcstream->name()))
        return;
    // A new description under the same name needs a new scaler only if the pictures differ. The
    // new context is announced before any packet made with it.
    if (video && stream != _ctx->_srcstream && !same_pictures(*video, *_ctx->_srcstream)) {
        if (!_check.usable(*video, StreamUse::raw, _name))
            return;
        utility::logger::log(log_imageresampler, INFO, _name, ": source pictures change to ", video->width(), "x",
                             video->height(), ", scaler made anew");
        build_context(pkt);
        pass_command(_ctx);
    }
    if (_delegate) {
        pass_command(new details::DelegatePacket(pkt, _ctx));
        return;
    }
    resample(pkt);
}

void ImageResampler::build_context(const command::MediaPacket* pkt) {
    _ctx = new details::ImageResamplerContext(_name, pkt);
    // Cleared on every build, since a stream that was passed through may now need scaling.
    _delegate = false;
    auto& ctx = *_ctx;
    auto const& src = *ctx._srcstream;

    // A size or crop is taken when given with some text; its number is read as strtol does.
    auto number = [this](const std::string& key) -> std::optional<int64_t> {
        auto v = option(key);
        // Empty text counts as not given, but "abc" reads as 0 and "720p" as 720.
        if (!v || v->empty())
            return std::nullopt;
        return std::strtol(v->c_str(), nullptr, 10);
    };
    std::optional<int64_t> const width = number("width");
    std::optional<int64_t> const height = number("height");
    ctx.crop_bottom = static_cast<uint32_t>(number("crop_bottom").value_or(0));
    ctx.crop_top = static_cast<uint32_t>(number("crop_top").value_or(0));
    ctx.crop_left = static_cast<uint32_t>(number("crop_left").value_or(0));
    ctx.crop_right = static_cast<uint32_t>(number("crop_right").value_or(0));
    std::string colorspace = option("colorspace").value_or("");
    // An unknown name gives AV_PIX_FMT_NONE, which fails the output test below and ends in the
    // exception.
    ctx._PixelFormat = av_get_pix_fmt(colorspace.empty() ? "yuv420p" : colorspace.c_str());
    ctx._deint = number("deinterlace").value_or(0) != 0;
    bool const keep_dar = option("keep_dar").has_value();

    // A numerator of zero stands for an unknown aspect and is taken as square pixels.
    Ratio const ssar = src.aspect().numerator() == 0 ? Ratio(1) : wide(src.aspect());
    int64_t const sw = src.width();
    int64_t const sh = src.height();
    // The shape of the whole picture as shown: 720x576 at 16/15 gives 4/3.
    Ratio const fdar = Ratio(sw, sh) * ssar;
    int64_t const cropped_w = sw - ctx.crop_right - ctx.crop_left;
    int64_t const cropped_h = sh - ctx.crop_bottom - ctx.crop_top;
    // With keep_dar the output keeps the shape of the uncropped picture, so the crop changes what
    // is shown but not the proportions worked out below.
    int64_t const ew = keep_dar ? sw : cropped_w;
    int64_t const eh = keep_dar ? sh : cropped_h;
    Ratio const dar = keep_dar ? fdar : Ratio(ew, eh) * ssar;

    auto const sar = option("sar");
    Ratio aspect = sar ? wide(parse_sar(*sar, src.aspect())) : Ratio(1);
    // Widths are rounded down to an even number, or to a multiple of 16 with width16: 1023 becomes
    // 1022 or 1008. Height is only ever made even.
    int64_t const mask = option("width16") ? ~int64_t{15} : ~int64_t{1};

    int64_t w;
    int64_t h;
    if (width && height) {
        w = *width;
        h = *height;
        // Both sizes are fixed, so the pixel aspect has to carry the shape and replaces any sar
        // option: a 4/3 picture put into 720x480 gets 4/3 * 480 / 720 = 8/9.
        if (keep_dar)
            aspect = dar * Ratio(h) / Ratio(w);
    } else if (width) {
        w = *width;
        // The missing side follows from the shape as if pixels were square: width 640 at 16/9
        // gives 360. A sar option does not change this size.
        h = boost::rational_cast<int64_t>(Ratio(w) / dar);
    } else if (height) {
        h = *height;
        w = boost::rational_cast<int64_t>(Ratio(h) * dar);
    } else {
        // With no size given, the width is stretched to square pixels and the height kept: 720x576
        // at 16/15 becomes 768x576.
        w = boost::rational_cast<int64_t>(Ratio(ew) * ssar);
        h = eh;
    }
    ctx._width = static_cast<uint32_t>(w & mask);
    ctx._height = static_cast<uint32_t>(h & ~int64_t{1});
    ctx._aspect = narrow(aspect);

    // A zero aspect would make the shape zero, so 1 stands in for the log and the comparison
    // below.
    Ratio const shown_aspect = aspect.numerator() == 0 ? Ratio(1) : aspect;
    Ratio const odar = Ratio(ctx._width, ctx._height) * shown_aspect;
    utility::logger::log(log_imageresampler, INFO, "old size: ", sw, "x", sh, ", SAR ", ssar, ", DAR ", fdar,
                         "; new size ", ctx._width, "x", ctx._height, ", SAR ", shown_aspect, ", DAR ", odar);

    // libswscale asserts rather than fails on formats it does not know.
    bool const convertible = sws_isSupportedInput(src.pix_fmt()) && sws_isSupportedOutput(ctx._PixelFormat) &&
                             cropped_w > 0 && cropped_h > 0 && ctx._width > 0 && ctx._width <= INT32_MAX;
    // The scaler is made for the cropped size, because resample gives it planes already moved past
    // the cut. Unsupported input leaves the pointer null and meets the same exception as a failed
    // call.
    if (convertible)
        ctx.sws_ctx.reset(sws_getContext(static_cast<int>(cropped_w), static_cast<int>(cropped_h), src.pix_fmt(),
                                         static_cast<int>(ctx._width), static_cast<int>(ctx._height), ctx._PixelFormat,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!ctx.sws_ctx)
        throw std::runtime_error("Cannot create sws context: ");

    bool const no_crop = !ctx.crop_top && !ctx.crop_bottom && !ctx.crop_left && !ctx.crop_right;
    // try_delegate waives only the equal aspect; format, height, shape and no crop must still
    // hold. Width is judged through the shape: 853x480 with square pixels rounds to 852, the
    // ratios differ by about 0.002, and packets pass through.
    if ((aspect == ssar || option("try_delegate")) && src.pix_fmt() == ctx._PixelFormat &&
        sh == static_cast<int64_t>(ctx._height) && std::abs(boost::rational_cast<double>(fdar - odar)) < 0.005 &&
        no_crop) {
        // Packets go on unchanged, so the description must carry the source's exact values, not
        // the rounded ones.
        ctx._aspect = src.aspect();
        ctx._width = src.width();
        ctx._height = src.height();
        utility::logger::log(log_imageresampler, INFO, "no resampling needed, delegating packets");
        _delegate = true;
    }
}

void ImageResampler::resample(const command::MediaPacket* pkt) {
    auto const& ctx = *_ctx;
    auto const& src = *ctx._srcstream;
    int const sw = static_cast<int>(src.width());
    int const sh = static_cast<int>(src.height());
    auto const [data, length] = pkt->data();
    // Alignment 1 means lines packed without padding, which is the layout expected of the packet.
    // A longer packet is accepted and its tail ignored.
    int const in_size = av_image_get_buffer_size(src.pix_fmt(), sw, sh, 1);
    if (in_size < 0 || length < static_cast<size_t>(in_size)) {
        utility::logger::limited(log_imageresampler, WARNING, _name, ": picture of ", length,
                                 " bytes is shorter than its ", sw, "x", sh, " source, dropped");
        return;
    }
    int const out_w = static_cast<int>(ctx._width);
    int const out_h = static_cast<int>(ctx._height);
    int const out_size = av_image_get_buffer_size(ctx._PixelFormat, out_w, out_h, 1);
    boost::intrusive_ptr<command::MediaPacketImpl> out(
        new command::MediaPacketImpl(_ctx, static_cast<size_t>(out_size), pkt->dts(), pkt->is_keyframe(), 0));

    uint8_t* in_planes[4];
    int in_linesizes[4];
    // Only addresses are computed here; nothing is copied. The full source size is used so that
    // line sizes still cover the columns to be cropped.
    av_image_fill_arrays(in_planes, in_linesizes, reinterpret_cast<uint8_t const*>(data), src.pix_fmt(), sw, sh, 1);
    uint8_t* out_planes[4];
    int out_linesizes[4];
    av_image_fill_arrays(out_planes, out_linesizes, reinterpret_cast<uint8_t*>(out->data_storage()), ctx._PixelFormat,
                         out_w, out_h, 1);
    // Only the top and left cuts move the pointers. The right cut is made by the scaler's narrower
    // width and the bottom one by the row count.
    if (ctx.crop_top || ctx.crop_left)
        crop_planes(in_planes, in_linesizes, src.pix_fmt(), ctx.crop_top, ctx.crop_left);

    // Must equal the height the scaler was built for: 1080 lines with 10 cut above and 20 below
    // leave 1050.
    int const rows = sh - static_cast<int>(ctx.crop_top) - static_cast<int>(ctx.crop_bottom);
    if (sws_scale(ctx.sws_ctx.get(), in_planes, in_linesizes, 0, rows, out_planes, out_linesizes) < 0)
        throw std::runtime_error("sws_scale error ");
    pass_command(out);
}

void ImageResampler::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_imageresampler, NOTICE, "handler: ", *eos);
    if (goes_by<command::VideoStreamInfo>(*eos))
        return pass_command(eos);
    // Receivers know the output by _ctx, so they get an end of stream naming it instead of the
    // source's. Ends of other streams stop here.
    if (_ctx && eos->stream() == _ctx->_srcstream)
        pass_command(new command::EndOfStream(_ctx.get()));
}

}  // namespace zq::korvalis::tessaline
