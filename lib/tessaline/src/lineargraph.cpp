// A libavfilter graph with one source and one sink and the two frames reused for every picture or block.
#include "tessaline/lineargraph.hpp"

#include <new>
#include <stdexcept>

namespace zq::korvalis::tessaline::details {

LinearGraph::LinearGraph()
    : _in_frame(av_frame_alloc()), _flt_frame(av_frame_alloc()), filter_graph(ffmpeg::single_threaded_graph()) {
    if (!filter_graph)
        throw std::runtime_error("Cannot allocate filter graph");
    if (!_in_frame || !_flt_frame)
        throw std::bad_alloc();
}

int LinearGraph::parse(std::string const& line) {
    ffmpeg::FilterInOutPtr outputs(avfilter_inout_alloc());
    ffmpeg::FilterInOutPtr inputs(avfilter_inout_alloc());
    if (!outputs || !inputs)
        throw std::bad_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = buffersrc_ctx;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = buffersink_ctx;
    if (!outputs->name || !inputs->name)
        throw std::bad_alloc();
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    int const r = avfilter_graph_parse_ptr(filter_graph.get(), line.c_str(), &in, &out, nullptr);
    inputs.reset(in);
    outputs.reset(out);
    return r;
}

int LinearGraph::add(AVFrame* frame, int flags) {
    // Read first: without a kept reference the source takes the frame's content.
    int64_t end = _end_pts;
    extend_end(end, frame);
    int const r = av_buffersrc_add_frame_flags(buffersrc_ctx, frame, flags);
    if (r >= 0)
        _end_pts = end;
    return r;
}

}  // namespace zq::korvalis::tessaline::details
