// OrderPacket: puts each stream's packets in order, drops duplicates and starts and re-aligns streams together.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// A packet passed by the ordering filter: its dts plus its stream's shift. The pts moves
// with it, since the pts offset is the wrapped packet's.
class OrderedPacket : public command::MediaPacketDelegate {
public:
    OrderedPacket(MediaPktPtr const& pkt, command::ts_type shift) : MediaPacketDelegate(pkt), _shift(shift) {}

    command::ts_type dts() const override { return MediaPacketDelegate::dts() + _shift; }

private:
    const command::ts_type _shift;
};

// A cue re-stamped with the video's shift.
class OrderedCue : public command::CueDelegate {
public:
    OrderedCue(boost::intrusive_ptr<command::Cue const> const& cue, command::ts_type shift)
        : CueDelegate(cue), _shift(shift) {}

    command::ts_type time() const override { return CueDelegate::time() + _shift; }

private:
    command::ts_type _shift;
};

// Module class "OrderPacket". Learns each audio and video stream's regular dts step,
// puts its packets in order, drops duplicates and late packets, detects jumps, and
// starts and re-aligns the streams together; subtitles, data and cues follow the video.
class OrderPacket : public Filter,
                    public Handler<command::MediaPacket>,
                    public Handler<command::Cue>,
                    public Handler<command::StreamInfo> {
public:
    // Packets and cues held beyond this many drop their oldest: without a stream that
    // releases them (no video, a silent stream) nothing else would bound them.
    static constexpr size_t held_limit = 10000;
    static constexpr size_t learning_packets = 100;

    OrderPacket(int buffer_duration_ms, int time_to_sync_ms, int allowed_forward_jump_ms);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::Cue* cue) override;
    void default_handler(const MessageBase* m) override;

    // The ordering of one audio or video stream; runs on the filter's thread, except the
    // sync timeout, which only reads copies of the name and the timeout.
    class QueueInfo {
    public:
        QueueInfo(boost::intrusive_ptr<command::StreamInfo const> si, OrderPacket* host);

        void process_packet(MediaPktPtr const& pkt);
        void pass_packets();
        void sync_against(int64_t reference_us);
        void sync_all(int64_t latest_us, int64_t start_us);
        void mark_synced();

        std::string name() const { return _si->name(); }
        command::timebase_type tb() const { return _si->tb(); }
        bool is_video() const;
        int64_t front_us() const;
        int64_t back_us() const;

        boost::intrusive_ptr<command::StreamInfo const> _si;
        std::optional<command::ts_type> _last_exited;
        command::ts_type _ts_shift = 0;
        int32_t _ts_step = 0;
        std::deque<MediaPktPtr> _exit_queue;
        bool _synced = false;

    private:
        void try_init();
        void process_packet_continue(MediaPktPtr const& pkt);
        void add_packets_from_buffer();
        void process_buffer();
        void lose_sync();
        void bound_exit_queue();
        command::ts_type reference() const;
        int64_t forward_limit() const;
        int32_t tolerance() const { return _ts_step / 10; }

        int32_t _buffer_duration_ms;
        int32_t _allowed_forward_jump_ms;
        int32_t _buffer_size = 0;
        int32_t _time_to_sync;
        std::vector<MediaPktPtr> _sorting_buffer;
        OrderPacket* _host;
        utility::TimerGuard _sync_timer;
    };

private:
    void first_sync();
    void sync();
    void sync_against();
    void sync_all_queues();
    QueueInfo const* first_synced() const;
    QueueInfo const* video_reference() const;
    void hold_nonav(MediaPktPtr const& pkt);
    void pass_nonav();
    void pass_scte(MediaPktPtr const& pkt, command::ts_type shift);
    void pass_cues();

    int32_t _buffer_duration_ms;
    int32_t _time_to_sync_ms;
    int32_t _allowed_forward_jump_ms;
    // Visited in name order.
    std::map<std::string, QueueInfo> _queues;
    std::vector<MediaPktPtr> _nonav_queue;
    std::map<int64_t, boost::intrusive_ptr<command::Cue const>> _cues;  // by time in microseconds
    bool _is_inited = false;
};

}  // namespace zq::korvalis::tessaline
