// One configured libavfilter graph of VideoFilters, from a "buffer" source to a "buffersink".
#include "tessaline/videofilterscontext.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavutil/opt.h>
}

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

utility::logger::category log_videofilterscontext("videofilters");

using utility::logger::NOTICE;

struct DictionaryDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using Dictionary = std::unique_ptr<AVDictionary, DictionaryDeleter>;

// The options of one filter; a later equal key replaces an earlier one.
Dictionary dictionary_of(std::vector<std::pair<std::string, std::string>> const& params) {
    AVDictionary* d = nullptr;
    for (auto const& [key, value] : params)
        if (av_dict_set(&d, key.c_str(), value.c_str(), 0) < 0) {
            av_dict_free(&d);
            throw std::bad_alloc();
        }
    return Dictionary(d);
}

// The text of libavfilter's dump of the graph.
std::string dump(AVFilterGraph* graph) {
    std::unique_ptr<char, ffmpeg::Deleter<av_free>> text(avfilter_graph_dump(graph, nullptr));
    return text ? text.get() : "";
}

}  // namespace

VideoFiltersContext::VideoFiltersContext(command::VideoStreamInfo const* si) {
    char args[512];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:frame_rate=%d/%d:pixel_aspect=%d/%d",
                  static_cast<int>(si->width()), static_cast<int>(si->height()), static_cast<int>(si->pix_fmt()),
                  si->tb().numerator(), si->tb().denominator(), si->fps().numerator(), si->fps().denominator(),
                  si->aspect().numerator(), si->aspect().denominator());
    if (int r = avfilter_graph_create_filter(&buffersrc_ctx, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                             filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter in error: " + ffmpeg::Error(r).text());
    std::unique_ptr<AVBufferSrcParameters, ffmpeg::Deleter<av_free>> par(av_buffersrc_parameters_alloc());
    if (!par)
        throw std::bad_alloc();
    par->hw_frames_ctx = si->hw_frames_ctx();
    if (int r = av_buffersrc_parameters_set(buffersrc_ctx, par.get()); r < 0)
        throw std::runtime_error("av_buffersrc_parameters_set error: " + ffmpeg::Error(r).text());
    if (int r = avfilter_graph_create_filter(&buffersink_ctx, avfilter_get_by_name("buffersink"), "out", nullptr,
                                             nullptr, filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter out error: " + ffmpeg::Error(r).text());
}

VideoFiltersContext::VideoFiltersContext(command::VideoStreamInfo const* si,
                                         std::vector<FilterDescription> const& filters,
                                         std::optional<std::string> const& gpu)
    : VideoFiltersContext(si) {
    AVFilterContext* tail = buffersrc_ctx;
    for (auto const& description : filters)
        add_filter(description, gpu ? gpu->c_str() : nullptr, tail);
    if (int r = avfilter_link(tail, 0, buffersink_ctx, 0); r < 0)
        throw std::runtime_error("avfilter_link error: " + ffmpeg::Error(r).text());
    if (int r = avfilter_graph_config(filter_graph.get(), nullptr); r < 0)
        throw std::runtime_error("Can't configure filter graph: " + ffmpeg::Error(r).text());
    utility::logger::log(log_videofilterscontext, NOTICE, "Filter Graph:\n", dump(filter_graph.get()));
}

// A filter that cannot be made as configured ends the module: running the graph without
// it would deliver pictures the configuration does not describe.
void VideoFiltersContext::add_filter(FilterDescription const& description, char const* gpu, AVFilterContext*& tail) {
    std::string const& name = description._name;
    AVFilter const* filter = avfilter_get_by_name(name.c_str());
    if (!filter)
        throw std::runtime_error("Can't create " + name + " filter");
    AVFilterContext* instance = avfilter_graph_alloc_filter(filter_graph.get(), filter, name.c_str());
    if (!instance)
        throw std::runtime_error("Can't create " + name + " filter context");
    if (!description._hw_accel.empty()) {
        instance->hw_device_ctx = av_buffer_ref(ffmpeg::get_hw_device(description._hw_accel, gpu));
        if (!instance->hw_device_ctx)
            throw std::bad_alloc();
    }
    Dictionary options = dictionary_of(description._params);
    AVDictionary* left = options.release();
    int const r = avfilter_init_dict(instance, &left);
    options.reset(left);
    if (r < 0)
        throw std::runtime_error("Can't init " + name + " filter: " + ffmpeg::Error(r).text());
    if (AVDictionaryEntry const* unknown = av_dict_get(options.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
        throw std::runtime_error("Can't init " + name + " filter: no option " + unknown->key);
    if (int r = avfilter_link(tail, 0, instance, 0); r < 0)
        throw std::runtime_error("Can't link " + std::string(tail->name) + " and " + name +
                                 " filters: " + ffmpeg::Error(r).text());
    tail = instance;
}

VideoFiltersContext::VideoFiltersContext(command::VideoStreamInfo const* si, FilterParams const& params)
    : VideoFiltersContext(si) {
    std::string const line = params.get_filter_line();
    utility::logger::log(log_videofilterscontext, NOTICE, "filter_line: ", line);
    AVPixelFormat const formats[] = {params.fmt, AV_PIX_FMT_NONE};
    if (int r = av_opt_set_int_list(buffersink_ctx, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
        r < 0)
        throw std::runtime_error("av_opt_set_int_list error: " + ffmpeg::Error(r).text());
    if (int r = parse(line); r < 0)
        throw std::runtime_error("avfilter_graph_parse_ptr error: " + ffmpeg::Error(r).text());
    if (int r = avfilter_graph_config(filter_graph.get(), nullptr); r < 0)
        throw std::runtime_error("avfilter_graph_config error: " + ffmpeg::Error(r).text());
}

}  // namespace zq::korvalis::tessaline::details
