// The output description of AudioFilters, which owns its abuffer-to-abuffersink graph.
#include "tessaline/audiofilterscontext.hpp"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavutil/opt.h>
}

#include "tessaline/audioblocks.hpp"

namespace zq::korvalis::tessaline::details {

// Describes the filtered stream and builds the graph that produces it. The description starts as a
// copy of the source's format, rate, layout and time base, and its owner may overwrite the wanted
// values before building the graph. Building takes those values as constraints on the sink, then
// reads back what was negotiated. If no graph is built, the description stays as it was set and
// _graph stays empty.
AudioFiltersContext::AudioFiltersContext(std::string streamname,
                                         boost::intrusive_ptr<command::AudioStreamInfo const> src)
    : _streamname(std::move(streamname)),
      _srcstream(std::move(src)),
      _sample_fmt(_srcstream->sample_fmt()),
      _sample_rate(_srcstream->freq()),
      _layout(_srcstream->layout()),
      _tb(_srcstream->tb()) {}

uint32_t AudioFiltersContext::bitrate() const {
    // Counts bytes per second: 48000 Hz, two channels and s16 give 48000 * 2 * 2 = 192000.
    return _sample_rate * _layout.nchannels() * static_cast<uint32_t>(av_get_bytes_per_sample(_sample_fmt));
}

void AudioFiltersContext::init_filter(std::string const& line) {
    // The graph stays local until the end, so a throw on the way frees it and leaves the
    // description unchanged.
    auto graph = std::make_unique<LinearGraph>();
    auto const& src = *_srcstream;
    char args[512];
    // abuffer must be told exactly what the packets hold, including the time base their timestamps
    // count in.
    std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64,
                  src.tb().numerator(), src.tb().denominator(), static_cast<int>(src.freq()),
                  sample_fmt_name(src.sample_fmt()), src.layout().mask());
    if (int r = avfilter_graph_create_filter(&graph->buffersrc_ctx, avfilter_get_by_name("abuffer"), "in", args,
                                             nullptr, graph->filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter in error " + ffmpeg::Error(r).text());
    // A reference to the graph's own pointer, so creating the sink fills in that member as well.
    AVFilterContext*& sink = graph->buffersink_ctx;
    if (int r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                             graph->filter_graph.get());
        r < 0)
        throw std::runtime_error("avfilter_graph_create_filter out error " + ffmpeg::Error(r).text());

    // Both lists need an end marker: AV_SAMPLE_FMT_NONE for formats and -1 for rates.
    AVSampleFormat const formats[] = {_sample_fmt, AV_SAMPLE_FMT_NONE};
    int const rates[] = {static_cast<int>(_sample_rate), -1};
    char layout[32];
    std::snprintf(layout, sizeof layout, "0x%" PRIx64, _layout.mask());
    // All three options are set before the first result is looked at. They belong to the sink's
    // private context, which is why children are searched, and they must be in place before the
    // graph is configured.
    for (int r : {av_opt_set_int_list(sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN),
                  av_opt_set(sink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN),
                  av_opt_set_int_list(sink, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN)})
        if (r < 0)
            throw std::runtime_error("av_opt_set_int_list error " + ffmpeg::Error(r).text());
    if (int r = graph->parse(line); r < 0)
        throw std::runtime_error("avfilter_graph_parse_ptr " + ffmpeg::Error(r).text());
    // Formats are negotiated here, and the sink's properties read below are settled only
    // afterwards.
    if (avfilter_graph_config(graph->filter_graph.get(), nullptr) < 0)
        throw std::runtime_error("avfilter_graph_config error ");

    // The time base can differ from the source's, since aresample counts its output in samples:
    // 1/48000 at 48000 Hz.
    AVRational const tb = av_buffersink_get_time_base(sink);
    _tb = command::timebase_type(tb.num, tb.den);
    _sample_fmt = static_cast<SampleFmt>(av_buffersink_get_format(sink));
    _sample_rate = static_cast<uint32_t>(av_buffersink_get_sample_rate(sink));
    AVChannelLayout negotiated{};
    av_buffersink_get_ch_layout(sink, &negotiated);
    _layout = layout_of(negotiated);
    // The getter gives a copy that the caller must release, after layout_of has read it.
    av_channel_layout_uninit(&negotiated);
    _graph = std::move(graph);
}

}  // namespace zq::korvalis::tessaline::details
