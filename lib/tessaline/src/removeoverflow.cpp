// RemoveOverflow: keeps GOP slice timestamps within a narrow clock, restarting near zero when they outgrow it.
#include "tessaline/removeoverflow.hpp"

#include <cmath>
#include <stdexcept>

#include "tessaline/fatal.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/repeatpkt.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_removeoverflow("removeoverflow");
using namespace utility::logger;
using command::ts_type;

int64_t mask_of(int size_ts) {
    if (size_ts < 0 || size_ts > 62)
        throw std::invalid_argument("size_ts must be from 0 to 62 bits, not " + std::to_string(size_ts));
    return static_cast<int64_t>(std::pow(2.0, size_ts)) - 1;
}

}  // namespace

RemoveOverflow::RemoveOverflow(int segment_length, int size_ts, std::set<std::string> const& streams)
    : _min_segment_duration_s(segment_length), _mask(mask_of(size_ts)), _set_streams(streams) {}

void RemoveOverflow::handler(const command::GopSlice* s) {
    if (learning() && !learn(*s))
        return;
    if (_current_segment_duration >= _min_segment_duration_s) {
        pass_gop_slices();
        _vector_gop_slices.clear();
        _current_segment_duration = 0;
    }
    _vector_gop_slices.emplace_back(s);
    _current_segment_duration += boost::rational_cast<double>(s->_duration);
}

// Takes the streams of the slice; true once every stream that must be seen has been.
bool RemoveOverflow::learn(command::GopSlice const& slice) {
    if (slice._packets.empty())
        return _set_streams.empty();
    for (auto const& p : slice._packets) {
        auto const si = p->stream();
        _shift_streams.try_emplace(si->name(), 0, si->tb());
        _set_streams.insert(si->name());
    }
    return !learning();
}

void RemoveOverflow::handler(const command::Stop* stop) {
    pass_gop_slices();
    _vector_gop_slices.clear();
    _current_segment_duration = 0;
    pass_command(stop);
}

void RemoveOverflow::pass_gop_slices() {
    if (_vector_gop_slices.empty())
        return;
    _is_discontinuity = false;
    apply_shift(_shift_streams);
    if (is_overflow()) {
        _is_discontinuity = true;
        remove_overflow();
    }
    for (auto const& s : _vector_gop_slices)
        pass_command(s);
}

// Replaces every held slice by one whose packets are moved back by their stream's shift;
// the slice keeps its time, length and cue marks.
void RemoveOverflow::apply_shift(Shifts const& shifts) {
    for (auto& held : _vector_gop_slices) {
        boost::intrusive_ptr<command::GopSlice> slice(new command::GopSlice);
        slice->_ts = held->_ts;
        slice->_duration = held->_duration;
        slice->_cue = held->_cue;
        slice->_out_of_network = held->_out_of_network;
        slice->_cut = held->_cut;
        slice->_is_discontinuity = _is_discontinuity;
        slice->_packets.reserve(held->_packets.size());
        for (auto const& p : held->_packets) {
            auto const name = p->stream()->name();
            auto const shift = shifts.find(name);
            if (shift == shifts.end()) {
                log(log_removeoverflow, ERROR, "Can not find sift for stream ", name);
                exit_after_pause(1);
            }
            slice->_packets.emplace_back(new RepeatPkt(p, p->dts() - shift->second.first, p->pts_offset()));
        }
        held = slice;
    }
}

// Looks at the latest time of the last held slice, once every stream has been met
// walking back from its end; times of all streams are compared in seconds.
bool RemoveOverflow::is_overflow() {
    auto const& packets = _vector_gop_slices.back()->_packets;
    std::set<std::string> met;
    RationalTs latest{0};
    MediaPktPtr latest_packet;
    for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
        auto const name = (*it)->stream()->name();
        met.insert(name);
        if (auto const t = get_dts(*it); t > latest) {
            latest = t;
            latest_packet = *it;
            _name_stream_overflow = name;
        }
        if (met.size() < _shift_streams.size())
            continue;
        if (!latest_packet)
            return false;
        ts_type const dts =
            tsconvert::rescale(latest_packet->dts(), latest_packet->stream()->tb(), tsconvert::mpeg_clock);
        if (dts <= _mask)
            return false;
        log(log_removeoverflow, WARNING, " overflow ts in stream \"", _name_stream_overflow, "\" (dts=", dts, ")");
        return true;
    }
    return false;
}

// Moves the batch back so that the overflowing stream's first packet starts at 0, every
// other stream by the same time, and keeps that origin for the batches that follow.
void RemoveOverflow::remove_overflow() {
    ts_type origin = 0;
    boost::rational<int> origin_tb{1, 90000};
    for (auto const& p : _vector_gop_slices.front()->_packets)
        if (p->stream()->name() == _name_stream_overflow) {
            origin = p->dts();
            origin_tb = p->stream()->tb();
            break;
        }
    Shifts extra;
    for (auto const& [name, shift] : _shift_streams)
        extra.emplace(name, std::pair{tsconvert::rescale(origin, origin_tb, shift.second), shift.second});
    apply_shift(extra);
    for (auto& [name, shift] : _shift_streams)
        shift.first += extra.at(name).first;
    log(log_removeoverflow, WARNING, " removed overflow");
}

}  // namespace zq::korvalis::tessaline
