// AVRenum: re-issues every stream and renumbers its packets and cues onto one wall-clock timeline.
#pragma once

#include <map>
#include <vector>
#include <optional>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/heldmessages.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// The renumbering of one input stream.
struct OffsetInfo {
    OffsetInfo();

    std::optional<command::ts_type> _offset;                  // in the time base of _stream
    boost::intrusive_ptr<command::StreamInfo const> _stream;  // the re-issued description
    std::optional<command::ts_type> _last_dts;                // the last dts accepted, after the order repair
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
class AVRenum : public Filter,
                public Handler<command::MediaPacket>,
                public Handler<command::StreamInfo>,
                public Handler<command::Cue>,
                public Handler<command::TimeSync>,
                public Handler<command::EndOfStream>,
                public Handler<command::Channel> {
public:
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
    void reset_base(OffsetInfo& info, command::ts_type dts);
    void adjust_base(OffsetInfo& info);
    void time_sync();
    void pass_scte(MediaPktPtr const& pkt, OffsetInfo const& info, command::ts_type out);
    void pass_cut_cue(command::CutCue const& cue, OffsetInfo const& info);
    void pass_renum_cue(boost::intrusive_ptr<command::Cue const> const& cue, OffsetInfo const& info);
    void hold(boost::intrusive_ptr<MessageBase const> m);
    void pass_held();

    std::map<std::string, OffsetInfo> _offset_map;
    boost::intrusive_ptr<command::StreamInfo const> _base_stream;
    command::ts_type _base_dts_offset = 0;
    boost::intrusive_ptr<command::TimeSync const> _time_sync;
    bool _synced = false;
    // SCTE-35 packets and cues that came before the base was fixed, in arrival order.
    HeldMessages<MessageBase> _held;
};

}  // namespace zq::korvalis::tessaline
