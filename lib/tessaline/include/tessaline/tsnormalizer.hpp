// TSNormalizer: turns wrapping 33-bit timestamps into one unwrapped timeline common to all streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/splicetiming.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// An input packet whose dts is moved by a fixed amount.
class NormalizedPacket : public command::MediaPacketDelegate {
public:
    NormalizedPacket(MediaPktPtr const& pkt, command::ts_type shift) : MediaPacketDelegate(pkt), _shift(shift) {}

    command::ts_type dts() const override { return MediaPacketDelegate::dts() + _shift; }

private:
    const command::ts_type _shift;
};

// Turns the wrapping 33-bit timestamps of every audio and video stream into one
// unwrapped timeline: a wrap is counted as a cycle (strict mode) or, like any jump of
// the source, absorbed by a shift that is made common to all streams (continue mode).
// In continue mode a step back longer than back_tolerance is a jump too, however
// short: a source that restarts or loops must not take the timeline back.
// Subtitles and SCTE-35 cues are put on the reference video stream's timeline; a cue
// keeps its splice time's lead on the packet that carries it, and the cues that come
// before the first video packet wait for it.
class TSNormalizer : public Filter, public Handler<command::MediaPacket>, public Handler<command::StreamInfo> {
public:
    // The length of one cycle of the 33-bit clock, in ticks.
    static constexpr command::ts_type period = command::ts_type{1} << 33;
    // A distance beyond this between the last output and the unwrapped input is a wrap.
    static constexpr double wrap_threshold = 0.98 * static_cast<double>(period);
    static constexpr int sync_delay_ms = 10000;
    // One second, in 1/90000 s: longer than the reordering of any legal stream whose dts
    // a demuxer had to take from the pts, shorter than any loop or restart of a source.
    static constexpr command::ts_type back_tolerance = 90000;

    // max_jump in seconds; zero or less means that no distance counts as a jump.
    TSNormalizer(command::ts_type max_jump, bool continue_on_jump, bool scte_remux, SpliceHorizon horizon = {});

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void default_handler(const MessageBase* m) override;

private:
    struct Timeline {
        command::timebase_type tb;
        command::ts_type last_in;
        command::ts_type last_out;
        bool passed = false;  // the stream has passed a packet: later equal outputs are duplicates
        int64_t cycles = 0;   // strict mode: wraps counted
        int64_t leap = 0;     // continue mode: the stream's own shift
        bool detect_leap = false;
        std::optional<command::ts_type> first_ts;
        std::optional<int32_t> step;  // second minus first input dts
    };

    Timeline& add_stream(std::string const& name, command::timebase_type tb, command::ts_type dts);
    void set_vstream(std::string const& name, command::timebase_type tb);
    static void calculate_steps(Timeline& s, command::ts_type dts);
    // The output dts, or nothing when it repeats the stream's previous output.
    std::optional<command::ts_type> normalize(std::string const& name, Timeline& s, command::ts_type ts);
    command::ts_type unwrap(std::string const& name, Timeline& s, command::ts_type ts, bool jump);
    command::ts_type absorb_jump(std::string const& name, Timeline& s, command::ts_type ts, bool jump);
    void arm_sync_timer();
    void sync_shifts();
    void make_leaps_common();

    // True when the distance between a and b, in ticks of tb, is longer than the jump threshold.
    bool is_jump(command::ts_type a, command::ts_type b, command::timebase_type tb) const;
    // True when ts lies more than back_tolerance before last, in continue mode with a threshold.
    bool steps_back(command::ts_type ts, command::ts_type last, command::timebase_type tb) const;
    command::ts_type global_leap(command::timebase_type tb) const;
    command::ts_type video_offset() const;
    Timeline const& video() const { return _streams.at(_vstream_name); }
    command::ts_type normalize_sub(command::ts_type ts, command::timebase_type tb) const;
    // A cue packet's dts on the video's timeline, pinned to the video when it is out of step.
    command::ts_type normalize_carrier(command::ts_type ts) const;
    void pass_nonav(MediaPktPtr const& pkt);
    void hold_scte(MediaPktPtr const& pkt);
    void pass_scte(MediaPktPtr const& pkt);
    // False for a splice refused beyond the horizon or a break start whose break is over.
    bool takes_splice(scte_35::SpliceInfoSection const& s, command::ts_type pts) const;

    std::map<std::string, Timeline> _streams;
    std::string _vstream_name;
    command::timebase_type _video_timebase{0, 1};
    std::optional<command::ts_type> _max_jump;  // in 1/90000 s
    bool _continue_on_jump;
    bool _scte_remux;
    // The shift of the latest jump, in the time base of the stream that jumped.
    command::ts_type _global_leap = 0;
    command::timebase_type _global_leap_tb{1, 90000};
    // The timer only posts sync_shifts to this filter's thread, so every table above is
    // touched by that thread alone.
    utility::TimerGuard _guard;
    bool _sync_on_timer = false;
    command::ts_type _last_in_scte = 0;
    SpliceHorizon _horizon;
    // Cue packets that came before the first video packet.
    std::vector<MediaPktPtr> _held_scte;
};

}  // namespace zq::korvalis::tessaline
