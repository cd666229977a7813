// FilterComplex: runs decoded streams through one multi-input, multi-output libavfilter graph.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/filter_scheme.hpp"
#include "tessaline/graphframes.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"

namespace zq::korvalis::tessaline {

// Runs decoded video and audio streams through one multi-input, multi-output libavfilter
// graph. The option "filter_scheme" names the streams that feed each part of the graph
// and those that come out; "filter_line" is the graph's body between those labels. Once
// every named input is described the filter writes the whole graph (a source per input,
// the line, a sink per output) and builds it; packets that come before are held. An input
// described anew with other media has the graph built again after the old one drained.
// The descriptions, packets and ends of its input streams stop here; everything else (cues,
// the streams the scheme does not name) goes by.
class FilterComplex : public Filter,
                      public FramesAsRawPictures<FilterComplex>,
                      public Handler<command::MediaPacket>,
                      public Handler<command::StreamInfo>,
                      public Handler<command::EndOfStream> {
public:
    // Raw media held while the graph waits for its inputs, beyond which the oldest goes.
    static constexpr size_t held_bytes_limit = size_t{256} << 20;

    FilterComplex();

    // Any key is kept; a later value replaces the earlier.
    void set_option(std::string const& key, std::string const& value) { _options[key] = value; }

    // Reads the entries of "filter_scheme"; throws std::invalid_argument when it is
    // malformed or names no stream.
    void scheme_parser();

    using Filter::handler;
    using FramesAsRawPictures<FilterComplex>::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void default_handler(const MessageBase* m) override;

private:
    // Whether the scheme names the message's stream as an input.
    bool is_input(command::FromStream const& m);
    bool take_description(command::StreamInfo const* si, char const* type);
    void rebuild_graph();
    void init_buffer(command::VideoStreamInfo const* si);
    void init_abuffer(command::AudioStreamInfo const* si);
    void build_graph();
    void init_filter();
    void hold(command::MediaPacket const* pkt);
    void process_packet(command::MediaPacket const* pkt);
    void describe_outputs(Filter_scheme& entry);
    void process_frame(AVFrame* frame, AVFilterContext* source, Filter_scheme& entry);
    // Emits every frame the entry's sinks have ready, output by output.
    void drain_outputs(Filter_scheme& entry);
    void end_input(command::EndOfStream const* eos);
    void close_input(Filter_scheme& entry, size_t index);

    std::unordered_map<std::string, std::string> _options;
    bool _graph_created = false;
    std::vector<Filter_scheme> _filter_chains;
    size_t _inputs_number = 0;
    size_t _stream_counter = 0;
    std::string _filters;
    ffmpeg::FramePtr _in_frame;
    ffmpeg::FramePtr _flt_frame;
    // Declared after the frames so that the graph goes first.
    ffmpeg::FilterGraphPtr _filter_graph;
    StreamCheck _check;
    // Packets and ends of streams held in arrival order until the graph exists.
    std::deque<boost::intrusive_ptr<MessageBase const>> messages;
    size_t _held_bytes = 0;
    bool _warned_held = false;
    bool _key_frame = false;
};

}  // namespace zq::korvalis::tessaline
