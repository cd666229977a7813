#include "tessaline/audiofilterscontext.hpp"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavutil/opt.h>
}

#include "tessaline/audioblocks.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

std::string error_text(int code) {
    return ffmpeg::Error(code).text();
}

}  // namespace

AudioFiltersContext::AudioFiltersContext(std::string streamname,
                                         boost::intrusive_ptr<command::AudioStreamInfo const> src)
    : _streamname(std::move(streamname)),
      _iframe(av_frame_alloc()),
      _flt_frame(av_frame_alloc()),
      _srcstream(std::move(src)),
      _sample_fmt(_srcstream->sample_fmt()),
      _sample_rate(_srcstream->freq()),
      _layout(_srcstream->layout()),
      _tb(_srcstream->tb()) {
    if (!_iframe || !_flt_frame)
        throw std::bad_alloc();
}

uint32_t AudioFiltersContext::bitrate() const {
    return _sample_rate * _layout.nchannels() * static_cast<uint32_t>(av_get_bytes_per_sample(_sample_fmt));
}

void AudioFiltersContext::init_filter(std::string const& line) {
    filter_graph.reset(avfilter_graph_alloc());
    ffmpeg::FilterInOutPtr outputs(avfilter_inout_alloc());
    ffmpeg::FilterInOutPtr inputs(avfilter_inout_alloc());
    if (!filter_graph || !outputs || !inputs)
        throw std::runtime_error("Cannot allocate filter graph ");
    auto const& src = *_srcstream;
    char args[512];
    std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64,
                  src.tb().numerator(), src.tb().denominator(), static_cast<int>(src.freq()),
                  sample_fmt_name(src.sample_fmt()), src.layout().mask());
    if (int r = avfilter_graph_create_filter(&buffersrc_ctx, avfilter_get_by_name("abuffer"), "in", args, nullptr,
                                             filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter in error " + error_text(r));
    if (int r = avfilter_graph_create_filter(&buffersink_ctx, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                             nullptr, filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter out error " + error_text(r));

    AVSampleFormat const formats[] = {_sample_fmt, AV_SAMPLE_FMT_NONE};
    int const rates[] = {static_cast<int>(_sample_rate), -1};
    char layout[32];
    std::snprintf(layout, sizeof layout, "0x%" PRIx64, _layout.mask());
    for (int r : {av_opt_set_int_list(buffersink_ctx, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN),
                  av_opt_set(buffersink_ctx, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN),
                  av_opt_set_int_list(buffersink_ctx, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN)})
        if (r < 0)
            throw std::runtime_error("av_opt_set_int_list error " + error_text(r));

    outputs->name = av_strdup("in");
    outputs->filter_ctx = buffersrc_ctx;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = buffersink_ctx;
    if (!outputs->name || !inputs->name)
        throw std::bad_alloc();
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    int const parsed = avfilter_graph_parse_ptr(filter_graph.get(), line.c_str(), &in, &out, nullptr);
    inputs.reset(in);
    outputs.reset(out);
    if (parsed < 0)
        throw std::runtime_error("avfilter_graph_parse_ptr " + error_text(parsed));
    if (avfilter_graph_config(filter_graph.get(), nullptr) < 0)
        throw std::runtime_error("avfilter_graph_config error ");

    AVRational const tb = av_buffersink_get_time_base(buffersink_ctx);
    _tb = command::timebase_type(tb.num, tb.den);
    _sample_fmt = static_cast<SampleFmt>(av_buffersink_get_format(buffersink_ctx));
    _sample_rate = static_cast<uint32_t>(av_buffersink_get_sample_rate(buffersink_ctx));
    AVChannelLayout negotiated{};
    av_buffersink_get_ch_layout(buffersink_ctx, &negotiated);
    _layout = layout_of(negotiated);
    av_channel_layout_uninit(&negotiated);
}

}  // namespace zq::korvalis::tessaline::details
