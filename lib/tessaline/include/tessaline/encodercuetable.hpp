// The cues a video encoder still owes key frames to, at most one per timestamp, with their sections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tessaline/command/cue.hpp"
#include "tessaline/splicetiming.hpp"

namespace scte_35 {
class SpliceInfoSection;
}

namespace zq::korvalis::tessaline::details {

// A cue waiting for the picture that becomes its key frame, in the encoder's input time
// base, with the SCTE-35 section to re-issue with it (possibly none).
struct EncoderCue {
    EncoderCue(command::ts_type timestamp, bool out_of_network, uint64_t duration, std::vector<unsigned char> data)
        : _timespamp(timestamp), _duration(duration), _out_of_network(out_of_network), _data(std::move(data)) {}

    command::ts_type _timespamp;
    uint64_t _duration;
    bool _out_of_network;
    std::vector<unsigned char> _data;
};

// The pending cues of a video encoder, at most one per timestamp. A break start that
// returns by itself brings its return cue, with an SCTE-35 section made for it. A splice
// time beyond the horizon is refused and one whose break is over is ignored, each with a
// WARNING; a break that began behind the pictures and still runs starts at once.
class EncoderCueTable {
public:
    // With scte_in_duration a return section is the break start's own section with
    // auto_return cleared; otherwise it is made from a template without break duration.
    explicit EncoderCueTable(bool scte_in_duration, SpliceHorizon horizon = {})
        : _scte_in_dur(scte_in_duration), _horizon(horizon) {}

    // Takes a cue for an encoder whose input time base is ti and whose last encoded
    // picture had the input timestamp last_encoded. Throws boost::bad_rational for a
    // time base with numerator 0.
    void take(const command::Cue& cue, command::timebase_type ti, command::ts_type last_encoded);

    // The earliest cue due at a picture of input timestamp ts, taken off the table.
    std::optional<EncoderCue> take_due(command::ts_type ts);

private:
    struct Placed {
        command::ts_type time;
        command::ts_type duration;
    };
    // Where a cue with a splice time goes against the last encoded picture; none when it
    // is refused or ignored.
    std::optional<Placed> place_splice(const command::Cue& cue, Placed at, command::timebase_type ti,
                                       command::ts_type last_encoded) const;
    void add_return_cue(const scte_35::SpliceInfoSection& start, command::ts_type at);

    std::map<command::ts_type, EncoderCue> _cues;
    bool _scte_in_dur;
    SpliceHorizon _horizon;
    // The last cue taken began a break: a late return still ends it.
    bool _break_open = false;
};

}  // namespace zq::korvalis::tessaline::details
