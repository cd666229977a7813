// One open FFmpeg audio encoder and the graph that cuts incoming PCM into frames of its frame size.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/graphframes.hpp"

namespace zq::korvalis::tessaline::details {

// An open audio encoder for the PCM one description gives, with the two-node graph that
// cuts incoming blocks into frames of exactly the encoder's frame size.
struct AVAEncodeContext {
    // Throws std::runtime_error when the encoder cannot be found or opened or the graph
    // cannot be built.
    AVAEncodeContext(const std::string& codec, const std::unordered_map<std::string, std::string>& options,
                     const std::vector<std::string>& options_order, const command::AudioStreamInfo* stream);

    void init_filter_graph(const command::AudioStreamInfo* stream);

    ffmpeg::CodecContextPtr _context;
    ffmpeg::FramePtr _in_frame;
    ffmpeg::FramePtr _filtered_frame;
    // Both filter instances belong to the graph.
    AVFilterContext* _buffersink_ctx = nullptr;
    AVFilterContext* _buffersrc_ctx = nullptr;
    ffmpeg::FilterGraphPtr _filter_graph;
};

}  // namespace zq::korvalis::tessaline::details
