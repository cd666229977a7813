// AVRenum: re-issues every stream and renumbers its packets and cues onto one wall-clock timeline.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/heldmessages.hpp"
#include "tessaline/timelinejudge.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// The renumbering of one input stream.
struct OffsetInfo {
    OffsetInfo();

    std::optional<command::ts_type> _offset;                  // in the time base of _stream
    boost::intrusive_ptr<command::StreamInfo const> _stream;  // the re-issued description
    std::optional<command::ts_type> _last_dts;                // the last dts accepted, after the order repair
    command::ts_type _last_out = 0;                           // the output dts of that packet
    command::ts_type _step = 1;                               // the latest step ahead on the stream's timeline

    // Packets far from the stream's timeline, held until what follows tells a glitch
    // from a jump.
    struct Run {
        std::vector<MediaPktPtr> packets;
        command::ts_type first_in = 0;
        command::ts_type last_in = 0;
        command::ts_type first_arrived_us = 0;
        // Where the packets that agree on the latest candidate timeline begin (first_in
        // is the first of them): those before agree on none.
        size_t line_from = 0;
    };
    Run _run;
    // A file's packets far ahead of its timeline, held until what follows tells: a file
    // has no wall clock to confirm a step on.
    TimelineJudge _file_judge;
};

// A packet whose decoding time came before the last one and was moved after it: its
// presentation time stays, unless it would come before its new decoding time.
class ReorderedPacket : public command::Delegate {
public:
    ReorderedPacket(MediaPktPtr base, boost::intrusive_ptr<command::StreamInfo const> stream, command::ts_type dts,
                    bool cue_keyframe, command::ts_offset_type pts_offset)
        : Delegate(std::move(base), std::move(stream), dts, cue_keyframe), _pts_offset(pts_offset) {}

    command::ts_offset_type pts_offset() const override { return _pts_offset; }

private:
    command::ts_offset_type _pts_offset;
};

// A cue moved onto a re-issued stream and renumbered by an offset.
class RenumCue : public command::CueDelegate {
public:
    RenumCue(boost::intrusive_ptr<command::Cue const> const& cue, boost::intrusive_ptr<command::StreamInfo const> si,
             command::ts_type offset);

    boost::intrusive_ptr<command::StreamInfo const> stream() const override { return _si; }
    command::ts_type time() const override;

private:
    boost::intrusive_ptr<command::StreamInfo const> _si;
    command::timebase_type _in_tb;
    command::ts_type _offset;
};

}  // namespace details

// Re-issues every stream under this module's name and renumbers the timestamps of all
// packets and cues onto one timeline anchored on the wall clock: the first audio or
// video packet comes out at the time elapsed since its channel's start, and every other
// stream is moved by the same time. The re-issued streams stay on the channel whose start
// the timeline counts from. Re-issues the first TimeSync in renumbered time. SCTE-35
// packets and cues that come before the first audio or video packet wait for it.
// An audio or video packet of a live input far from its stream's timeline (more than a
// tolerance either way, and ahead by more than the programme's pause) is a glitch until
// a confirm_span of packets after it agree on its new timeline: a glitch is put back
// between its neighbours once the stream comes back, a confirmed jump is followed, at
// once by every other stream that shows the same step, and subtitles and data take the
// pictures' move. The end of a stream passes what it holds. The timeline never goes
// back. A file's times are taken as they come, but for an audio or video packet far
// ahead of its stream's timeline: it is held until what follows tells, the stream coming
// back making it a glitch, put back between its neighbours, and a confirm_span of media
// on the new timeline making it a step, passed at its own times.
class AVRenum : public Filter,
                public Handler<command::MediaPacket>,
                public Handler<command::StreamInfo>,
                public Handler<command::Cue>,
                public Handler<command::TimeSync>,
                public Handler<command::EndOfStream>,
                public Handler<command::Channel> {
public:
    // Wall-clock microseconds.
    using Clock = std::function<command::ts_type()>;
    // The farthest step either way (1 s) that is the stream going on.
    static constexpr command::ts_type tolerance_us = 1000000;
    // How much of a new timeline (1 s) confirms a step as real; half of it must have
    // come in real time, so that a burst of held packets confirms nothing by itself.
    static constexpr command::ts_type confirm_span_us = 1000000;
    // A run longer than this that spans no confirm_span is no timeline.
    static constexpr size_t run_limit = 1000;
    // How long a programme's step waits for its other streams to show it too.
    static constexpr command::ts_type jump_memory_us = 10000000;

    explicit AVRenum(Clock clock = {});

    using Filter::handler;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::Cue* cue) override;
    void handler(const command::TimeSync* ts) override;
    void handler(const command::Channel* c) override;

private:
    using OffsetInfo = details::OffsetInfo;

    OffsetInfo* entry_of(command::FromStream const* m);
    // Fixes the timeline: the renumbered time is the input time less offset_us (the
    // offset of the wall clock since the channel's start).
    void reset_base(OffsetInfo& info, command::ts_type offset_us);
    static command::ts_type channel_start_us(OffsetInfo const& info);
    // True for the streams of a live input, whose times are judged; a file's are its own.
    static bool judged(command::StreamInfo const& in);
    void adjust_base(OffsetInfo& info);
    void time_sync();
    void pass_scte(MediaPktPtr const& pkt, OffsetInfo const& info, command::ts_type out);
    void pass_cut_cue(command::CutCue const& cue, OffsetInfo const& info);
    void pass_renum_cue(boost::intrusive_ptr<command::Cue const> const& cue, OffsetInfo const& info);
    void hold(boost::intrusive_ptr<MessageBase const> m);
    void pass_held();
    // Places an audio or video packet of a stream with an offset: on its timeline, held
    // off it, or after a jump; false when it is held.
    bool place(OffsetInfo& info, MediaPktPtr const& pkt, command::ts_type dts, command::ts_type now);
    // The stream came back to its timeline at dts: what it held goes between its last
    // output and that of dts.
    void put_back(OffsetInfo& info, command::ts_type dts, command::ts_type now);
    // Places an audio or video packet of a file: false when it is held.
    bool place_file(OffsetInfo& info, MediaPktPtr const& pkt, command::ts_type dts, command::ts_type now);
    void drop_run(OffsetInfo& info);
    void tell_dropped(OffsetInfo const& info, size_t count, command::ts_type first_in);
    // A held packet's dts in the time base of its re-issued stream.
    static command::ts_type pkt_dts(MediaPktPtr const& pkt, OffsetInfo const& info);
    // The run confirmed a new timeline: the stream goes on along it, from one step after
    // its last output or from the wall clock, whichever is later.
    void follow_run(OffsetInfo& info);
    // Moves the stream's offset by us microseconds (positive: earlier output).
    static void move_offset(OffsetInfo& info, command::ts_type us);
    // Passes a timed packet at its renumbered time, its decoding order repaired.
    void pass_timed(OffsetInfo& info, MediaPktPtr const& pkt, command::ts_type dts, command::ts_type now,
                    std::optional<command::ts_offset_type> pts_offset = std::nullopt);
    // The pictures moved by us: subtitles and data, which are not judged, ride on their
    // timeline and take the same move, and so does a stream that joins later.
    void carry_along(OffsetInfo const& info, command::ts_type us);
    // Keeps when the packet passed and how far ahead of the wall clock it was.
    void keep_up(OffsetInfo const& info, command::ts_type out, command::ts_type now);

    Clock _clock;
    std::map<std::string, OffsetInfo> _offset_map;
    // The latest confirmed jump: its step on the input and the move of the offset it took.
    struct Jump {
        command::ts_type step_us;
        command::ts_type moved_us;
        command::ts_type at_us;
    };
    std::optional<Jump> _jump;
    command::ts_type _start_us = 0;  // the base channel's start
    // When the latest audio or video packet passed, and how far ahead of the wall clock
    // its output was (the wall clock counted from the channel's start).
    command::ts_type _last_arrival_us = 0;
    command::ts_type _lead_us = 0;

    boost::intrusive_ptr<command::StreamInfo const> _base_stream;
    command::ts_type _base_dts_offset = 0;
    boost::intrusive_ptr<command::TimeSync const> _time_sync;
    bool _synced = false;
    // SCTE-35 packets and cues that came before the base was fixed, in arrival order.
    HeldMessages<MessageBase> _held;
};

}  // namespace zq::korvalis::tessaline
