// The output description of AudioFilters, which owns its abuffer-to-abuffersink graph.
#pragma once

#include <memory>
#include <string>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/lineargraph.hpp"

namespace zq::korvalis::tessaline::details {

// The output description of an AudioFilters module, which also owns its graph. Its
// parameters start as the source's, take the options, and once a graph is configured are
// those its sink negotiated; they do not change after the description is sent.
class AudioFiltersContext : public command::AudioStreamInfo {
public:
    AudioFiltersContext(std::string streamname, boost::intrusive_ptr<command::AudioStreamInfo const> src);

    std::string codec() const override { return {}; }
    uint32_t bitrate() const override;
    command::timebase_type tb() const override { return _tb; }
    std::string name() const override { return _streamname; }
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }
    command::metadata_type metadata() const override { return _srcstream->metadata(); }
    uint32_t freq() const override { return _sample_rate; }
    command::AudioLayout layout() const override { return _layout; }
    SampleFmt sample_fmt() const override { return _sample_fmt; }
    boost::intrusive_ptr<command::Channel const> channel() const override { return _srcstream->channel(); }

    // Builds the graph of the line between an "abuffer" source of the source's samples and
    // an "abuffersink" held to the output parameters, and takes what the sink negotiated.
    // Throws std::runtime_error.
    void init_filter(std::string const& line);

    std::string _streamname;
    // None when no filtering is needed.
    std::unique_ptr<LinearGraph> _graph;
    boost::intrusive_ptr<command::AudioStreamInfo const> _srcstream;
    SampleFmt _sample_fmt;
    uint32_t _sample_rate;
    command::AudioLayout _layout;
    command::timebase_type _tb;
};

}  // namespace zq::korvalis::tessaline::details
