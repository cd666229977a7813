// ShiftTimestamps: moves every stream of a channel back by one common shift.
#include "tessaline/shifttimestamps.hpp"

#include "tessaline/fatal.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Subtracts one shift from the decode times of all streams, each in its own time base. The shift
// is given to the constructor or learned: packets are held while the smallest decode time among
// them is sought, then released in order of arrival ahead of the packet that ended the learning.
// SCTE-35 packets carry times inside their sections, so they are rebuilt rather than wrapped.
utility::logger::category log_shifttimestamps("shift_ts");
using namespace utility::logger;
using command::ts_type;

double as_seconds(ts_type us) {
    return static_cast<double>(us) / 1000000;
}

// Timestamps wrap like two's complement here: AV_NOPTS_VALUE minus a dts is the pts
// offset of a packet without pts.
ts_type wrapping_sum(ts_type a, ts_type b) {
    // Done in unsigned arithmetic because overflow of signed integers is undefined.
    return static_cast<ts_type>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

ts_type wrapping_difference(ts_type a, ts_type b) {
    return static_cast<ts_type>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

ShiftedPacket::ShiftedPacket(MediaPktPtr const& pkt, ts_type shift) : MediaPacketDelegate(pkt) {
    ts_type const dts = pkt->dts();
    // The pts is held as an offset from the dts, so it moves along: dts 1000, offset 200 and shift
    // 300 give dts 700 and pts 900.
    _dts = dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : dts - shift;
    bool const no_pts = wrapping_sum(dts, pkt->pts_offset()) == AV_NOPTS_VALUE;
    // Without a pts the old offset would no longer add up to AV_NOPTS_VALUE once the dts has
    // moved, and the packet would seem to have one; the offset is taken anew from the shifted dts.
    _pts_offset = no_pts ? wrapping_difference(AV_NOPTS_VALUE, _dts) : pkt->pts_offset();
}

ShiftTimestamps::ShiftTimestamps(ts_type shift) : _shift_is_set(shift != learn) {
    if (_shift_is_set)
        _shift = shift;
    else
        _packets_que.reserve(learning_packets);
}

ShiftTimestamps::shifts_map::iterator ShiftTimestamps::add_stream_shift(std::string const& name,
                                                                        command::timebase_type const& tb) {
    if (auto it = _stream_shifts.find(name); it != _stream_shifts.end())
        return it;
    log(log_shifttimestamps, INFO, "New stream ", name);
    auto it = _stream_shifts.emplace(name, ShiftInfo(tb)).first;
    // While the shift is still being learned, the entry stays without one until release_held fills
    // it in.
    if (_shift_is_set)
        it->second.set_shift(tsconvert::rescale(*_shift, tsconvert::microseconds, tb));
    return it;
}

void ShiftTimestamps::handler(const command::StreamInfo* si) {
    log(log_shifttimestamps, NOTICE, "In stream: ", *si);
    add_stream_shift(si->name(), si->tb());
    pass_command(si);
}

void ShiftTimestamps::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    if (!_shift_is_set) {
        // Learning ends only when enough packets are held and one of them had a decode time. The
        // packet that finds both true is not learned from; it is processed after the held ones.
        if (_packets_que.size() < learning_packets || !_shift) {
            learn_shift(pkt);
            return;
        }
        _shift_is_set = true;
        log(log_shifttimestamps, INFO, "Final shift is ", as_seconds(*_shift), " seconds");
    }
    // Also runs once when the shift was given at the start, with nothing held then.
    if (!_shift_info_updated)
        release_held();
    if (dynamic_cast<command::DataStreamInfo const*>(p->stream().get()))
        log(log_shifttimestamps, NOTICE, "Data mediapacket [before process]:", *p);
    process_packet(pkt);
}

// The shift becomes the smallest decode time, in microseconds, of the held packets.
void ShiftTimestamps::learn_shift(MediaPktPtr const& pkt) {
    // The queue outgrows learning_packets only while no decode time has turned up, and this bounds
    // it.
    if (_packets_que.size() >= held_limit) {
        log(log_shifttimestamps, WARNING, "no packet with a decode time among ", held_limit,
            " held, the oldest is dropped");
        _packets_que.erase(_packets_que.begin());
    }
    _packets_que.push_back(pkt);
    auto si = pkt->stream();
    // Such a packet stays held for release but cannot say anything about the shift.
    if (pkt->dts() == AV_NOPTS_VALUE || !si)
        return;
    // Ticks of different time bases cannot be compared: 90000 at 1/90000 is 1000000 us and 24000
    // at 1/48000 is 500000 us, so the second sets the shift.
    ts_type const t = tsconvert::to_us(pkt->dts(), si->tb());
    if (!_shift) {
        _shift = t;
        log(log_shifttimestamps, NOTICE, "Initial shift is ", as_seconds(t), " seconds");
    } else if (t < *_shift) {
        _shift = t;
        log(log_shifttimestamps, NOTICE, "New shift is ", as_seconds(t), " seconds");
    }
}

void ShiftTimestamps::release_held() {
    // A shift of 500000 us becomes 45000 ticks at 1/90000 and 24000 at 1/48000, so the streams
    // keep their distance from each other.
    for (auto& [name, info] : _stream_shifts)
        info.set_shift(tsconvert::rescale(*_shift, tsconvert::microseconds, info.tb));
    _shift_info_updated = true;
    auto const held = std::move(_packets_que);
    _packets_que = {};
    for (auto const& p : held)
        process_packet(p);
}

void ShiftTimestamps::process_packet(MediaPktPtr const& pkt) {
    auto si = pkt->stream();
    // Without a stream there is no time base to shift in.
    if (!si) {
        pass_command(pkt);
        return;
    }
    // A stream first met through a packet gets its shift here, as the shift is settled by the time
    // packets are processed.
    auto const& info = add_stream_shift(si->name(), si->tb())->second;
    if (!info.shift) {
        log(log_shifttimestamps, ERROR, "Shift is not set for ", si->name());
        exit_after_pause(2);
    }
    if (scte35::is_scte35_stream(si.get())) {
        pass_scte(pkt, *info.shift);
        return;
    }
    log(log_shifttimestamps, DEBUG, "Correct packet ", *pkt, " by ", *info.shift);
    pass_command(new ShiftedPacket(pkt, *info.shift));
}

void ShiftTimestamps::pass_scte(MediaPktPtr const& pkt, ts_type shift) {
    // Negative because times move back, and converted because the section's times count in the
    // MPEG clock, not in the stream's time base.
    ts_type const delta = -tsconvert::rescale(shift, pkt->stream()->tb(), tsconvert::mpeg_clock);
    auto section = scte35::moved_section(*pkt, delta, log_shifttimestamps, "SCTE-35 decode: ");
    // No section means nothing to send: the packet is dropped, not passed on with its old times.
    if (!section)
        return;
    // The marker for no decode time must stay as it is; shifted, it would look like a real time.
    ts_type const dts = pkt->dts() == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pkt->dts() - shift;
    auto out = scte35::section_packet(pkt->stream(), *section, dts, true);
    log(log_shifttimestamps, NOTICE, "Data mediapacket [after process]:", *out);
    pass_command(out);
}

}  // namespace zq::korvalis::tessaline
