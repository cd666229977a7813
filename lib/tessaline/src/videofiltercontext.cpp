// The output description of VideoFilter, which holds its fixed chain of libavfilter stages.
#include "tessaline/videofiltercontext.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "tessaline/rawpicture.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

utility::logger::category log_videofiltercontext("videofilter");

std::string format(char const* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The deinterlacers a "deinterlace" option can name.
bool is_deinterlacer(std::string const& name) {
    return name == "yadif" || name == "w3fdif" || name == "kerndeint";
}

}  // namespace

VideoFilterContext::VideoFilterContext(std::string streamname, boost::intrusive_ptr<command::VideoStreamInfo const> src,
                                       options_map const& options)
    : _streamname(std::move(streamname)), _aspect(src->aspect()), _framerate(src->fps()), _srcstream(std::move(src)) {
    build_chain(options);
}

uint32_t VideoFilterContext::bitrate() const {
    return raw_picture_bitrate(_PixelFormat, static_cast<int>(_width), static_cast<int>(_height), fps());
}

void VideoFilterContext::build_chain(options_map const& options) {
    // A key counts only with a value; numbers are read as atoi reads them.
    auto const given = [&](char const* key) {
        auto const value = get_option(options, key);
        return value && !value->empty() ? value : std::nullopt;
    };
    auto const number = [&](char const* key, int absent) {
        auto const value = given(key);
        return value ? std::atoi(value->c_str()) : absent;
    };
    auto const& src = *_srcstream;
    int const w0 = static_cast<int>(src.width());
    int const h0 = static_cast<int>(src.height());
    double const a = src.aspect().numerator() ? boost::rational_cast<double>(src.aspect()) : 1.0;

    auto const width = given("width");
    auto const height = given("height");
    if (width && height) {
        _width = static_cast<uint32_t>(number("width", 0));
        _height = static_cast<uint32_t>(number("height", 0));
    } else if (width) {
        _width = static_cast<uint32_t>(number("width", 0));
        _height = static_cast<uint32_t>(static_cast<double>(h0) / w0 * _width / a);
    } else if (height) {
        _height = static_cast<uint32_t>(number("height", 0));
        _width = static_cast<uint32_t>(static_cast<double>(w0) / h0 * _height * a);
    } else {
        _width = src.width();
        _height = src.height();
    }
    if (width || height)
        _aspect = {0, 1};
    _width &= ~1u;
    _height &= ~1u;
    crop_top = static_cast<uint32_t>(number("crop_top", 0));
    crop_bottom = static_cast<uint32_t>(number("crop_bottom", 0));
    crop_left = static_cast<uint32_t>(number("crop_left", 0));
    crop_right = static_cast<uint32_t>(number("crop_right", 0));
    std::string const colorspace = given("colorspace").value_or("yuv420p");
    _PixelFormat = av_get_pix_fmt(colorspace.c_str());
    if (auto const fps = given("fps")) {
        int num = 0;
        int den = 0;
        std::sscanf(fps->c_str(), "%i/%i", &num, &den);
        _framerate = command::rational_type(num, den);
    }

    filter_graph->nb_threads = number("threads", 1);
    std::string const args = format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", w0, h0,
                                    static_cast<int>(src.pix_fmt()), src.tb().numerator(), src.tb().denominator(),
                                    src.aspect().numerator(), src.aspect().denominator());
    if (int r = avfilter_graph_create_filter(&buffersrc_ctx, avfilter_get_by_name("buffer"), "in", args.c_str(),
                                             nullptr, filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter in error " + ffmpeg::Error(r).text());
    _tail = buffersrc_ctx;

    std::string const deinterlace = given("deinterlace").value_or("");
    if (deinterlace == "yadif")
        add_stage("yadif", "", "avfilter_link error: ");
    else if (deinterlace == "w3fdif")
        add_stage("w3fdif", "", "avfilter_link w3fdif error ");
    else if (deinterlace == "kerndeint")
        add_stage("kerndeint", "", "avfilter_link kerndeint error: ");
    if (number("mcdeint", 0)) {
        if (avfilter_get_by_name("mcdeint")) {
            add_stage("mcdeint", "", "avfilter_link mcdeint error: ");
        } else if (is_deinterlacer(deinterlace)) {
            utility::logger::log(log_videofiltercontext, utility::logger::WARNING, _streamname,
                                 ": this FFmpeg has no mcdeint filter; deinterlacing with ", deinterlace, " alone");
        } else {
            utility::logger::log(log_videofiltercontext, utility::logger::WARNING, _streamname,
                                 ": this FFmpeg has no mcdeint filter; deinterlacing with yadif instead");
            add_stage("yadif", "", "avfilter_link error: ");
        }
    }

    if (int r = avfilter_graph_create_filter(&buffersink_ctx, avfilter_get_by_name("buffersink"), "out", nullptr,
                                             nullptr, filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter out error " + ffmpeg::Error(r).text());
    // The sink refuses a list that names a format twice.
    AVPixelFormat const formats[] = {src.pix_fmt(), _PixelFormat == src.pix_fmt() ? AV_PIX_FMT_NONE : _PixelFormat,
                                     AV_PIX_FMT_NONE};
    if (int r = av_opt_set_int_list(buffersink_ctx, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
        r < 0)
        throw std::runtime_error("av_opt_set_int_list error " + ffmpeg::Error(r).text());

    if (crop_top || crop_bottom || crop_left || crop_right)
        add_stage("crop",
                  format("%d:%d:%d:%d", w0 - static_cast<int>(crop_right + crop_left),
                         h0 - static_cast<int>(crop_bottom + crop_top), static_cast<int>(crop_left),
                         static_cast<int>(crop_top)),
                  "avfilter_link error: ");
    if (width || height)
        add_stage("scale", format("%d:%d:0x%X", _width, _height, 4u), "avfilter_link error ");
    if (colorspace != "yuv420p" || src.pix_fmt() != AV_PIX_FMT_YUV420P)
        add_stage("format", "pix_fmts=" + colorspace, "avfilter_link format error ");
    if (given("fps"))
        add_stage("fps", format("fps=%d/%d", _framerate.numerator(), _framerate.denominator()), "avfilter_link error ");
    for (char const* stage : {"pp", "unsharp", "eq", "histeq"})
        if (auto const text = given(stage))
            add_stage(stage, *text, "avfilter_link error ");

    if (int r = avfilter_link(_tail, 0, buffersink_ctx, 0); r < 0)
        throw std::runtime_error("avfilter_link error " + ffmpeg::Error(r).text());
    if (int r = avfilter_graph_config(filter_graph.get(), nullptr); r < 0)
        throw std::runtime_error("avfilter_graph_config error " + ffmpeg::Error(r).text());
    // What the chain really delivers: a crop without a size, say, changes the size.
    _width = static_cast<uint32_t>(av_buffersink_get_w(buffersink_ctx));
    _height = static_cast<uint32_t>(av_buffersink_get_h(buffersink_ctx));
    _PixelFormat = static_cast<AVPixelFormat>(av_buffersink_get_format(buffersink_ctx));
}

// A stage that cannot be made ends the module, the format stage included: the chain
// would otherwise deliver pictures its description does not describe.
void VideoFilterContext::add_stage(char const* name, std::string const& args, char const* link_error) {
    std::string const create_error = std::string("avfilter_graph_create_filter ") + name + " error ";
    AVFilter const* filter = avfilter_get_by_name(name);
    if (!filter)
        throw std::runtime_error(create_error + "(no such filter in this FFmpeg)");
    AVFilterContext* stage = nullptr;
    if (int r = avfilter_graph_create_filter(&stage, filter, name, args.empty() ? nullptr : args.c_str(), nullptr,
                                             filter_graph.get());
        r < 0)
        throw std::runtime_error(create_error + ffmpeg::Error(r).text());
    if (int r = avfilter_link(_tail, 0, stage, 0); r < 0)
        throw std::runtime_error(link_error + ffmpeg::Error(r).text());
    _tail = stage;
}

}  // namespace zq::korvalis::tessaline::details
