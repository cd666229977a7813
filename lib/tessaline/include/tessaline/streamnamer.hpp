// Names an input's streams from a template with placeholders for channel, type, program and stream.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "tessaline/command/channel.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zq::korvalis::tessaline {

// One program of an input that the demuxer accepted.
struct ProgramDescriptor {
    int id;     // the program number
    int index;  // its position among the input's programs
    AVProgram* program;
    std::vector<int> streams;  // its stream indexes, in the program's order
    boost::intrusive_ptr<const command::Channel> channel;
};

// Names the streams of one input from a template with the placeholders {{channel}},
// {{name}}, {{type}}, {{#}}, {{program.KEY}}, {{program_id}}, {{stream_id}} and
// {{stream.KEY}}. A stream of an input with programs that no accepted program holds is
// named "not_used", which hides it downstream.
class StreamNamer {
public:
    static constexpr char const* not_used = "not_used";

    StreamNamer(std::string name_template, std::string channel, std::string module);

    // Counts the stream in its media type (video, audio, data or subtitle). programs is
    // null for an input without programs.
    std::string name(AVStream const* st, std::vector<ProgramDescriptor> const* programs);
    // Counts from 0 again, for the streams of an input described anew.
    void restart() { _streamcount.clear(); }

private:
    std::string _template;
    std::string _channel;
    std::string _module;
    std::map<AVMediaType, int> _streamcount;
};

}  // namespace zq::korvalis::tessaline
