// A libavfilter graph with one source and one sink and the two frames reused for every picture or block.
#pragma once

#include <string>
#include <utility>

#include "tessaline/graphframes.hpp"

namespace zq::korvalis::tessaline::details {

// A libavfilter graph with one source and one sink, the two frames reused for every
// picture or block that goes through it, and where the media given to the source ends.
// The owner creates the source and sink.
class LinearGraph {
public:
    // Throws std::runtime_error when FFmpeg cannot allocate the graph.
    LinearGraph();

    // Parses the line between the source's output, labelled "in", and the sink's input,
    // labelled "out"; FFmpeg's result.
    int parse(std::string const& line);
    // Adds the frame to the source, which takes its own reference (or copy) when flags say
    // so; FFmpeg's result.
    int add(AVFrame* frame, int flags);
    // Ends the source's stream where the media given to it ends. Throws std::runtime_error.
    void close() const { close_source(buffersrc_ctx, _end_pts); }
    // Hands take every frame the sink has ready (see drain_sink).
    template <class Take>
    void drain(std::string const& error, Take&& take) {
        drain_sink(buffersink_ctx, _flt_frame.get(), error, std::forward<Take>(take));
    }

    ffmpeg::FramePtr _in_frame;
    ffmpeg::FramePtr _flt_frame;
    // Declared after the frames so that the graph goes first.
    ffmpeg::FilterGraphPtr filter_graph;
    AVFilterContext* buffersink_ctx = nullptr;
    AVFilterContext* buffersrc_ctx = nullptr;

private:
    int64_t _end_pts = AV_NOPTS_VALUE;
};

}  // namespace zq::korvalis::tessaline::details
