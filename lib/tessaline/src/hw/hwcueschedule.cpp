// The key frames the hardware encoder owes to cues, and the packet each one lands on.
#include "tessaline/hw/hwcueschedule.hpp"

#include <boost/rational.hpp>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "tessaline/tsconvert.hpp"

namespace zq::korvalis::tessaline::details {

// Keeps the times at which cues ask for a key frame and gives them out as pictures pass. take
// converts a cue to input ticks and files its start with the cue's bytes, plus its end when the
// duration is not zero in those ticks. take_due hands back the earliest entry once a picture's
// time is beyond it, one per call.
bool HWCueSchedule::take(const command::Cue& cue, command::timebase_type input_tb,
                         std::optional<command::ts_type> last_encoded) {
    AVRational const from = tsconvert::to_av(cue.stream()->tb());
    AVRational const to = tsconvert::to_av(input_tb);
    command::ts_type const t = av_rescale_q(cue.time(), from, to);
    command::ts_type const d = av_rescale_q(cue.duration(), from, to);
    // Two seconds counted in input ticks.
    double const late = boost::rational_cast<double>(command::rational_type(2) / input_tb);
    // With a time base of 1/90000 late is 180000: after a picture at 500000, a cue at 320000 is
    // refused and one at 320001 is kept.
    if (last_encoded && *last_encoded >= t && static_cast<double>(*last_encoded - t) >= late)
        return false;
    _cues.emplace(t, cue.out());
    auto const [bytes, size] = cue.raw_cue();
    auto const* first = reinterpret_cast<unsigned char const*>(bytes);
    _cues_map[t] = {std::vector<unsigned char>(first, first + size), cue.duration()};
    if (d != 0)
        _cues.emplace(t + d, !cue.out());
    return true;
}

std::optional<HWCueSchedule::Due> HWCueSchedule::take_due(command::ts_type dts) {
    if (_cues.empty() || dts <= _cues.begin()->first)
        return std::nullopt;
    auto const [time, out] = *_cues.begin();
    _cues.erase(_cues.begin());
    Due due{time, out, {}, 0};
    // An end entry files no bytes of its own, so without a match here raw stays empty and the
    // duration 0.
    if (auto node = _cues_map.extract(time)) {
        due.raw = std::move(node.mapped().first);
        due.duration = node.mapped().second;
    }
    return due;
}

}  // namespace zq::korvalis::tessaline::details
