// RemoveOverflow: keeps GOP slice timestamps within a narrow clock, restarting near zero when they outgrow it.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Keeps the timestamps of GOP slices within a narrow clock (by default 32 bits of 90 kHz)
// for consumers that cannot hold more: every packet is re-stamped by its stream's running
// shift, and a batch of slices whose timestamps have outgrown the clock restarts near
// zero, each of its slices flagged as a discontinuity.
class RemoveOverflow : public Filter, public Handler<command::GopSlice>, public Handler<command::Stop> {
public:
    // size_ts from 0 to 62 bits; anything else is refused.
    RemoveOverflow(int segment_length, int size_ts, std::set<std::string> const& streams);

    using Filter::handler;
    void handler(const command::GopSlice* slice) override;
    // The end of the channel sends the held batch on, then the Stop itself.
    void handler(const command::Stop* stop) override;

private:
    // Per stream: a shift in the stream's own ticks and that time base.
    using Shifts = std::unordered_map<std::string, std::pair<int64_t, boost::rational<int>>>;

    bool learning() const { return _shift_streams.empty() || _shift_streams.size() < _set_streams.size(); }
    bool learn(command::GopSlice const& slice);
    void apply_shift(Shifts const& shifts);
    bool is_overflow();
    void remove_overflow();
    void pass_gop_slices();

    int32_t _min_segment_duration_s;
    int64_t _mask;  // the largest timestamp of the clock, in 1/90000 s
    std::set<std::string> _set_streams;
    Shifts _shift_streams;
    std::string _name_stream_overflow;
    bool _is_discontinuity = false;
    std::vector<boost::intrusive_ptr<command::GopSlice const>> _vector_gop_slices;
    double _current_segment_duration = 0;  // seconds held
};

}  // namespace zq::korvalis::tessaline
