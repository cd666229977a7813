// TSNormalizer: turns wrapping 33-bit timestamps into one unwrapped timeline common to all streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/splicetiming.hpp"
#include "tessaline/heldmessages.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// An input packet whose dts is moved by a fixed amount, and whose presentation time,
// when it lay nowhere near its decoding time, is put on it.
class NormalizedPacket : public command::MediaPacketDelegate {
public:
    NormalizedPacket(MediaPktPtr const& pkt, command::ts_type shift,
                     std::optional<command::ts_offset_type> pts_offset = std::nullopt)
        : MediaPacketDelegate(pkt), _shift(shift), _pts_offset(pts_offset) {}

    command::ts_type dts() const override { return MediaPacketDelegate::dts() + _shift; }
    command::ts_offset_type pts_offset() const override {
        return _pts_offset ? *_pts_offset : MediaPacketDelegate::pts_offset();
    }

private:
    const command::ts_type _shift;
    const std::optional<command::ts_offset_type> _pts_offset;
};

// Turns the wrapping 33-bit timestamps of every audio and video stream into one
// unwrapped timeline: a wrap is counted as a cycle (strict mode) or, like any jump of
// the source, absorbed by a shift that is made common to all streams (continue mode).
// In continue mode a step back longer than back_tolerance is a jump too, however
// short: a source that restarts or loops must not take the timeline back.
// A damaged source sends packets far from their stream's timeline: a step of more than
// the tolerance either way is followed only once the packets after it confirm it, a
// confirm_span of them on the new timeline; a step ahead that the stream's pause
// explains (no packet for as long) is followed at once. Until then they are held; a run of them
// that ends with the stream back on its timeline was a glitch and is put back on it,
// between its neighbours. Every audio and video stream is judged alike.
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
    // A step ahead within this (1 s in 1/90000 s) is the stream going on: a lost packet
    // or two, a short pause.
    static constexpr command::ts_type ahead_tolerance = 90000;
    // How much of a new timeline (1 s in 1/90000 s) confirms a step as real.
    static constexpr command::ts_type confirm_span = 90000;
    // A run longer than this that spans no confirm_span (the same time again and again)
    // is no timeline.
    static constexpr size_t run_limit = 1000;

    // max_jump in seconds; zero or less means that no distance counts as a jump.
    TSNormalizer(command::ts_type max_jump, bool continue_on_jump, bool scte_remux, SpliceHorizon horizon = {});

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void default_handler(const MessageBase* m) override;

private:
    // How a packet's dts lies against the last one of its timeline.
    // moved: too long a step to be the stream going on, too short to be a jump.
    enum class Step { on_line, wrapped, moved, jump };

    // Packets of one stream off its timeline, held until they confirm a new one.
    struct Run {
        std::vector<MediaPktPtr> packets;
        command::ts_type first_in = 0;
        command::ts_type last_in = 0;
    };

    struct Timeline {
        command::timebase_type tb;
        command::ts_type last_in;
        command::ts_type last_out;
        bool passed = false;  // the stream has passed a packet: later equal outputs are duplicates
        int64_t cycles = 0;   // strict mode: wraps counted
        int64_t leap = 0;     // continue mode: the stream's own shift
        // A video stream's pictures are reordered: a new shift in the middle of a group of
        // pictures would put pictures decoded after it before the ones decoded ahead of
        // them, so it waits for the next key frame (or jump).
        bool reorders = false;
        std::optional<int64_t> pending_leap;
        bool detect_leap = false;
        // Took the programme's shift when the timer gave up waiting for its own jump: the
        // jump it shows later is the one that shift already absorbs.
        bool adopted = false;
        std::optional<int32_t> step;  // the latest input dts step on the timeline
        bool confirmed = false;       // the stream's first packets agreed on a timeline
        Run start;                    // the first packets, until then
        Run run;                      // packets off the timeline
        // When the filter took the stream's last packet.
        std::optional<std::chrono::steady_clock::time_point> arrived;
    };

    Timeline& add_stream(std::string const& name, command::timebase_type tb, command::ts_type dts, bool video);
    void set_vstream(std::string const& name, command::timebase_type tb);
    static void calculate_steps(Timeline& s, command::ts_type dts);
    Step step_of(command::ts_type ts, command::ts_type last, command::timebase_type tb) const;
    // True when the step ahead from the stream's last packet to ts is no longer than the
    // time that went by between the two, with the tolerance: a source whose clock ran on
    // through a pause, not a stray time.
    static bool paused_through(Timeline const& s, command::ts_type ts, std::chrono::steady_clock::duration pause);
    // True when the run holds a confirm_span of its stream.
    static bool spans(Run const& run, command::timebase_type tb);
    // Puts the packet on its stream's timeline, or holds it off it.
    void place(std::string const& name, Timeline& s, MediaPktPtr const& pkt);
    void confirm_start(std::string const& name, Timeline& s);
    // The run confirmed a new timeline: its packets go on as the stream's.
    void follow_run(std::string const& name, Timeline& s);
    // True when out, on the stream's output timeline, is within the tolerances of the last
    // picture of the reference video (another stream, which has passed one).
    bool beside_video(Timeline const& s, command::ts_type out) const;
    void release(std::string const& name, Timeline& s, std::vector<MediaPktPtr> const& packets, bool jump);
    // The stream came back to its timeline: the run goes between its last output and out.
    void repair_run(std::string const& name, Timeline& s, command::ts_type last_in, command::ts_type last_out,
                    command::ts_type out);
    void drop_run(std::string const& name, Timeline& s);
    // Confirms what the stream (every stream, for none) holds.
    void end_runs(std::optional<std::string> const& stream);
    // Passes the packet at the output dts, its presentation time kept near it.
    void emit(std::string const& name, Timeline const& s, MediaPktPtr const& pkt, command::ts_type out);
    // The output dts, or nothing when it repeats the stream's previous output.
    std::optional<command::ts_type> normalize(std::string const& name, Timeline& s, command::ts_type ts, bool jump,
                                              bool key);
    command::ts_type unwrap(std::string const& name, Timeline& s, command::ts_type ts, bool jump);
    command::ts_type absorb_jump(std::string const& name, Timeline& s, command::ts_type ts, bool jump, bool key);
    void arm_sync_timer();
    // Makes the shifts common unless the jumps the timer was armed for were synced since.
    void sync_shifts(uint64_t round);
    // Every stream takes the largest shift; a reordered stream other than current (whose
    // packet at hand follows its jump) takes it at its next key frame.
    void make_leaps_common(Timeline const* current = nullptr);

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
    // Counts the timers armed: a timer that fired as the streams synced themselves has
    // posted its task already, and that task must not sync the next jump before its
    // streams have jumped.
    uint64_t _sync_round = 0;
    command::ts_type _last_in_scte = 0;
    SpliceHorizon _horizon;
    // Cue packets that came before the first video packet.
    HeldMessages<command::MediaPacket> _held_scte;
};

}  // namespace zq::korvalis::tessaline
