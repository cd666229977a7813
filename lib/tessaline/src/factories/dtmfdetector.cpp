// Module class "DtmfDetector": reads the key sequences and timings and builds the DTMF detector.
#include "tessaline/dtmfdetector.hpp"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// A list of sequences: the keys of the node's children, or the node's own value when it
// has none.
std::vector<std::string> sequences(ModuleKeys const& keys, char const* key) {
    ptree const* node = keys.child(key);
    if (!node)
        throw std::runtime_error(std::string("Can't parse in/out sequences: No such node (") + key + ")");
    if (node->empty())
        return {node->data()};
    std::vector<std::string> list;
    for (auto const& [name, child] : *node)
        list.push_back(name);
    return list;
}

}  // namespace

// Keys of "DtmfDetector":
//   out_sequence      list of sequences   required       the key sequences of an out-of-network cue
//   in_sequence       list of sequences   required       the key sequences of an in-network cue
//   volume_threshold  integer, 0 or more  25             the least sum of the row and column magnitudes
//   tone_duration     integer, 0 or more  40             milliseconds a key lasts at least
//   pause_duration    integer, 0 or more  tone_duration  milliseconds of silence that close a key
//   out_delay         integer             1000           milliseconds added to the time of an out cue
//   in_delay          integer             1000           milliseconds added to the time of an in cue
//   log               text                ""             the cue log file; empty: none
// A list is one sequence as the key's value, or several as the keys of its block.
//
// Streams: passes every stream on; listens to the first PCM stream; makes a data stream named after the module that
// carries the DTMF cues.
// Place: on the line of the channel's decoded sound (PCM), ahead of the split into the video and sound branches, so
// that its cues reach the video encoder: a VEncoder makes a key frame at each cue and carries the cut cue on
// OUTPUT.data, and a SyncGop (with cue_frame) and the HlsWriter start a segment there, which HlsServer marks with its
// ad-break tags. A DtmfSpecify after it moves each cue to where its last key sounds.
boost::shared_ptr<Filter> create_DtmfDetector(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    DtmfDetector::Settings s;
    s.out_sequences = sequences(keys, "out_sequence");
    s.in_sequences = sequences(keys, "in_sequence");
    s.volume_threshold = keys.number<int>("volume_threshold", 25, non_negative<int>());
    s.tone_duration = keys.number<int>("tone_duration", 40, non_negative<int>());
    s.pause_duration = keys.number<int>("pause_duration", s.tone_duration, non_negative<int>());
    s.out_delay = keys.number<int>("out_delay", 1000);
    s.in_delay = keys.number<int>("in_delay", 1000);
    s.log = keys.text("log");
    return boost::make_shared<DtmfDetector>(s);
}

}  // namespace zq::korvalis::tessaline::flowassembler
