// FillGap: keeps a channel's decoded streams continuous, filling late or silent stretches with substitutes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/sourcearrival.hpp"
#include "tessaline/threadturns.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// A substitute picture or block of silence that owns its payload, shared with the other
// substitutes of its stream.
class FillGapPkt : public command::MediaPacket {
public:
    FillGapPkt(boost::intrusive_ptr<const command::StreamInfo> stream, std::shared_ptr<std::vector<uint8_t>> bytes,
               command::ts_type dts)
        : _stream(std::move(stream)), _bytes(std::move(bytes)), _dts(dts) {}

    command::ts_type dts() const override { return _dts; }
    std::pair<char const*, size_t> data() const override {
        return {reinterpret_cast<char const*>(_bytes->data()), _bytes->size()};
    }
    command::ts_offset_type pts_offset() const override { return 0; }
    bool is_keyframe() const override { return true; }
    boost::intrusive_ptr<const command::StreamInfo> stream() const override { return _stream; }

private:
    boost::intrusive_ptr<const command::StreamInfo> _stream;
    std::shared_ptr<std::vector<uint8_t>> _bytes;
    command::ts_type _dts;
};

// How far FillGap has moved a channel's timeline on, kept in the time base of the stream
// that moved it last, and how much of that the latest return added: a stream of the same
// return that comes far ahead of the fill may take it back.
class ChannelShift {
public:
    command::ts_type in(command::timebase_type tb) const { return convert(_shift, tb); }
    command::ts_type returned_in(command::timebase_type tb) const { return convert(_returned, tb); }
    // Moves the timeline on by `by` ticks of tb (back when negative).
    void move(command::ts_type by, command::timebase_type tb);
    // A new outage: what the last return added is no longer taken back.
    void keep() { _returned = 0; }

private:
    command::ts_type convert(command::ts_type t, command::timebase_type tb) const;

    command::ts_type _shift = 0;
    command::ts_type _returned = 0;
    command::timebase_type _tb{1, 90000};
};

}  // namespace details

// Keeps the decoded audio and video streams of a channel continuous. Each stream's next
// timestamp is expected one step after the last packet; a packet that comes a step or
// more late has the missing slots filled before it, and while a stream is silent a timer
// fills it every timeout up to the silence's length on the wall clock, with a repeat of
// the last picture, a configured still picture, or silence. Packets from before what was
// already emitted are dropped, but at a stream's return after the timer filled it: a
// return behind the filled time moves the channel's timeline on by what is missing, so
// the source is not lost for as long as it was gone; a stream that comes about as far
// ahead (its clock counted the pause), in that return or later, takes the move back; and
// for a timeout's worth of stream time after its return, a packet behind is placed too
// (what the source's decoder held back from before the pause takes the next slot).
// "lost" reports the substitutes per stream. A video stream that comes as decoded frames
// (a VDecoder's pass_frames) is filled with frames, so that what follows gets one form.
class FillGap : public Filter,
                public Handler<command::MediaPacket>,
                public Handler<command::MediaFrame>,
                public Handler<command::StreamInfo>,
                public Handler<command::EndOfStream> {
public:
    // The longest gap a late packet gets filled, in seconds of stream time.
    static constexpr int max_fill_sec = 3600;

    FillGap(std::string png_uri, int timeout_ms, int backward_shift_ms, int forward_shift_ms);

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::MediaFrame* frame) override;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void default_handler(const MessageBase* m) override;

private:
    using MessagePtr = boost::intrusive_ptr<const MessageBase>;

    struct FillGapInfo {
        explicit FillGapInfo(boost::intrusive_ptr<const command::StreamInfo> stream);

        utility::TimerGuard guard;
        // Counts the arming of guard: a pass whose timer was re-armed since does nothing.
        uint64_t armed = 0;
        // When the pass armed last is due.
        std::chrono::steady_clock::time_point due;
        // The silence of the source that a pass found a timeout long, to be confirmed.
        std::optional<std::chrono::steady_clock::time_point> confirming;
        // Its reader's threads as the confirmation of that silence found them at its start.
        std::vector<std::pair<pid_t, ThreadTurns::Look>> readers_at;
        // A confirmation found a reader runnable without its turns: starved, not waiting.
        bool reader_starved = false;
        // A pass came late during an outage and looks again a moment later.
        bool deferred = false;
        boost::intrusive_ptr<const command::StreamInfo> si;
        // Read and reset by the report on the event-loop thread.
        std::atomic<uint32_t> lost_count{0};
        // The last picture or sound, one of the two: what a repeat repeats, in its form.
        MediaPktPtr last_pkt;
        boost::intrusive_ptr<const command::MediaFrame> last_frame;
        // A raw picture (video) or silence (audio); may be null or empty.
        std::shared_ptr<std::vector<uint8_t>> plug;
        // The picture of plug as a frame, made at the first fill of a stream of frames.
        boost::intrusive_ptr<const command::MediaFrame> plug_frame;
        // In ticks of the stream's time base; ts_step is 0 until the first packet.
        double ts_step = 0;
        double expected_ts = 0;
        double allowed_offset;
        // When the last packet came, and expected_ts then: the passes fill up to the
        // silence's length on the wall clock, so late passes add no drift.
        std::chrono::steady_clock::time_point silent_since;
        double silence_ts = 0;
        // A timer pass filled since the last packet while the whole channel was silent:
        // the next one is the source's return.
        bool filled = false;
        // When its last packet came, kept or dropped: the stream delivers.
        std::chrono::steady_clock::time_point seen_at;
        // The stream ended, until its next packet: it does not count as delivering.
        bool ended = false;
        // The stream's return goes on until this time, a timeout after its first packet.
        double return_end = -std::numeric_limits<double>::infinity();
        // During an outage, the first pass that found its source's reader taking this
        // stream's kind again: since then its packets are on their way.
        std::optional<std::chrono::steady_clock::time_point> back_at;
    };

    void register_stream(const command::StreamInfo* si);
    // The entry of the stream of a packet or frame that has a time; null for a stream not
    // audio or video, whose message is passed on, and for one never described (told),
    // whose message is dropped.
    FillGapInfo* stream_entry(const MessageBase* m, const command::StreamInfo* si);
    // The time the packet or frame at own_pts takes on the channel's timeline, the slots
    // missing before it filled; nothing when it is to be dropped. bytes: its length.
    std::optional<command::ts_type> arrive(FillGapInfo& info, boost::intrusive_ptr<const command::StreamInfo> const& si,
                                           command::ts_type own_pts, size_t bytes);
    // A repeat of the stream's last picture or sound, or its still picture, at dts, in
    // the form the stream comes in.
    MessagePtr repeat(FillGapInfo const& info, command::ts_type dts) const;
    MessagePtr still(FillGapInfo& info, command::ts_type dts) const;
    // The still picture in the stream's format; null when it cannot be made.
    std::shared_ptr<std::vector<uint8_t>> load_picture(command::VideoStreamInfo const& vsi) const;
    void init_info(FillGapInfo& info, command::StreamInfo const& si, size_t bytes);
    // False when the packet is to be dropped.
    bool close_gap(FillGapInfo& info, boost::intrusive_ptr<const command::StreamInfo> const& si,
                   command::ts_type this_pts);
    // A packet of a stream that the timer filled, or within the timeout after its return:
    // where it goes on the channel's timeline. Returns its new pts.
    command::ts_type place_return(FillGapInfo& info, command::ts_type this_pts);
    // A packet far ahead by about the latest return's move takes the move back. Returns its
    // new pts.
    command::ts_type take_back(FillGapInfo& info, command::ts_type this_pts, bool in_return);
    bool returning(FillGapInfo const& info) const;
    // _timeout_ms in ticks of tb.
    double timeout_in(command::timebase_type tb) const;
    struct Flowing {
        double end_s;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<Flowing> flowing(FillGapInfo const& info, std::chrono::steady_clock::time_point now) const;
    // A stream back from a whole-channel fill: the fill of the others still silent since
    // that outage is held at its return point.
    void start_rejoin(FillGapInfo const& back, command::ts_type slot);
    // Where a stream held at the return point is filled to, in ticks of its time base.
    double rejoin_slot(FillGapInfo const& info) const;
    void arm(FillGapInfo& info, int ms);
    // The record of the reader of the stream's source; null when it has none that tells.
    std::shared_ptr<SourceArrival const> reader_of(FillGapInfo const& info) const;
    // How long the source of a channel silent here is yet to be silent before the channel
    // is filled; zero once it was, for a timeout and confirmed, with nothing of it waiting
    // in its reader's input.
    std::chrono::milliseconds unconfirmed(FillGapInfo& info, std::chrono::steady_clock::time_point now) const;
    // While another stream of the channel delivers: how long this one, silent here, is yet
    // to be looked at again because its packets are only held up on the way; zero when it
    // is missing.
    std::chrono::milliseconds held_up(FillGapInfo const& info, std::chrono::steady_clock::time_point now) const;
    // During an outage with the whole channel silent here: how long this filled stream is
    // yet to be looked at again because its source delivers once more and its packets are
    // held on the way, or wait in its reader's input; zero when it is filled on.
    std::chrono::milliseconds coming_back(FillGapInfo& info, std::chrono::steady_clock::time_point now) const;
    // Whether a reader of the silent source, runnable at the start and the end of the
    // confirmation, had too few turns on the CPUs over it; the confirmation starts again
    // from the looks at its end.
    bool reader_starved(FillGapInfo& info, SourceArrival const& arrival) const;
    // A timeout / confirm_parts, the time the pipeline is given to run again.
    std::chrono::milliseconds confirm_wait() const;
    // Whether the pass came a confirm_wait or more after it was due: the job stood still.
    bool came_late(FillGapInfo const& info, std::chrono::steady_clock::time_point now) const;
    void fill_gap_stream(FillGapInfo& info, uint64_t armed);
    // Substitutes from the stream's next slot up to target (ticks of its time base).
    int fill_up_to(FillGapInfo& info, double target);
    std::string report();

    // Everything below is the filter thread's (the timer passes are carried to it), but
    // for the map's structure, which the report reads on the event-loop thread under _mx:
    // _mx is never held while messages are passed on. The timers reach their entry by
    // address: entries of this node-based map never move and are never erased.
    std::mutex _mx;
    std::unordered_map<std::string, FillGapInfo> _info_by_streamname;
    // Added to every packet of the channel: the time its returns found already filled.
    details::ChannelShift _shift;
    // The return point of the first stream back from a whole-channel fill, in seconds: the
    // other streams of that outage are not filled past it (their first packets, held up
    // behind the first stream's, take their own slots and move the timeline no further)
    // until the streams that deliver are rejoin_timeouts timeouts past it.
    static constexpr int rejoin_timeouts = 4;
    std::optional<double> _rejoin_s;
    // A silence of the source is confirmed a timeout / confirm_parts after it was found;
    // the pipeline is taken to hold a source's packets for held_timeouts at most.
    static constexpr int confirm_parts = 4;
    static constexpr int held_timeouts = 8;
    std::string const _png_uri;
    int const _timeout_ms;
    int const _backward_shift_ms;
    int const _forward_shift_ms;
};

}  // namespace zq::korvalis::tessaline
