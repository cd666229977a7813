// CueExtract: turns a video encoder's cut cues back into SCTE-35 packets on a "scte_35" stream of its own.
#pragma once

#include <string>

#include "tessaline/command/cue.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Follows one video encoder and turns the cut cues it announces on its companion data
// stream (the encoder's module name followed by ".data") back into SCTE-35 packets on
// a "scte_35" data stream of its own, so the cut points after encoding travel beside the
// video. Everything it receives passes on, in order.
class CueExtract : public Filter, public Handler<command::Cue>, public Handler<command::DataStreamInfo> {
public:
    // stream: the module name of the followed encoder.
    explicit CueExtract(std::string stream);

    using Filter::handler;
    void handler(const command::Cue* cue) override;
    void handler(const command::DataStreamInfo* info) override;
    void default_handler(const MessageBase* m) override;

private:
    // Sends the SCTE-35 packet of a cut cue; false when its bytes do not decode and the
    // cue must go too.
    bool extract(const command::Cue* cue);

    boost::intrusive_ptr<const command::StreamInfo> _scte_stream;
    std::string _input_stream;
    std::string _companion;  // _input_stream followed by ".data"
};

}  // namespace zq::korvalis::tessaline
