// Parses the FilterComplex scheme "[in1][in2]->[out]; ..." into the streams of each part of the graph.
#pragma once

#include <string>
#include <vector>

#include "tessaline/command/streaminfo.hpp"

struct AVFilterContext;

namespace zq::korvalis::tessaline {

// One entry of a FilterComplex scheme, "[in1][in2]->[out]": the streams that feed one
// part of the graph and the streams it makes. Its inputs are all video or all audio.
struct Filter_scheme {
    // "video" or "audio" once a description of an input arrived.
    std::string _type;
    bool _outputs_created = false;
    std::vector<std::string> _input_streams_names;
    // One slot per input name: the description that arrived under it, or null.
    std::vector<boost::intrusive_ptr<command::StreamInfo const>> _input_streams;
    // One flag per input: its stream ended and its source in the graph is closed.
    std::vector<bool> _input_ended;
    // Per input: where the media given to its source ends, in the source's time base.
    std::vector<int64_t> _input_end_pts;
    std::vector<AVFilterContext*> _inputs;
    std::vector<std::string> _output_streams_names;
    std::vector<boost::intrusive_ptr<command::StreamInfo const>> _out_streams;
    std::vector<AVFilterContext*> _outputs;
    // Set once the end of every output was sent.
    bool _outputs_ended = false;
};

// The entries of a scheme: entry { ";" entry } [ ";" ], entry = tokens "->" tokens, a
// token "[" name "]", with nothing between tokens. Empty entries are skipped. Throws
// std::invalid_argument for other text, an entry without inputs or outputs, and an
// input named twice in one entry.
std::vector<Filter_scheme> parse_filter_scheme(std::string const& text);

}  // namespace zq::korvalis::tessaline
