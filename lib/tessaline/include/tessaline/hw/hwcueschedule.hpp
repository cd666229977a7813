// The key frames the hardware encoder owes to cues, and the packet each one lands on.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tessaline/command/cue.hpp"

namespace zq::korvalis::tessaline::details {

// The key frames the hardware encoder owes to cues, in its input time base: one at each
// cue's time and, for a cue with a duration, one at its end with the out flag inverted.
// Each goes to the first packet whose dts is past its time.
class HWCueSchedule {
public:
    struct Due {
        command::ts_type time;
        bool out;
        std::vector<unsigned char> raw;  // the cue's bytes, for the CutCue
        command::ts_type duration;       // as the cue gave it, in its own time base
    };

    // Schedules the cue; false when it lies two seconds or more before the last encoded
    // packet. A cue before any packet is encoded is kept. Throws boost::bad_rational for an
    // input time base with numerator 0.
    bool take(const command::Cue& cue, command::timebase_type input_tb, std::optional<command::ts_type> last_encoded);

    // The earliest pending key frame when a packet of this dts passes it, taken off; one a
    // packet.
    std::optional<Due> take_due(command::ts_type dts);

private:
    // Ordered by time, then out false before true; equal entries are kept once.
    std::set<std::pair<command::ts_type, bool>> _cues;
    // The bytes and duration of the cue that set a time; a later cue at it replaces them.
    std::map<command::ts_type, std::pair<std::vector<unsigned char>, command::ts_type>> _cues_map;
};

}  // namespace zq::korvalis::tessaline::details
