// LegacyOrderPacket: the older ordering filter that learns dts steps, re-stamps streams and resyncs them after jumps.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "tessaline/fautils.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Module class "_OrderPacket": the older ordering filter. Learns each audio and video
// stream's dts step from its first packets (which it consumes), orders the packets,
// re-stamps them by a per-stream shift, and when every stream has jumped synchronises
// them all at once. Subtitles and data are released, re-stamped, as the video passes
// their time; everything else passes at once.
class LegacyOrderPacket : public Filter, public Handler<command::MediaPacket>, public Handler<command::StreamInfo> {
public:
    static constexpr size_t learning_packets = 100;
    // Packets of other streams held beyond this many drop their oldest: without a video
    // stream nothing releases them.
    static constexpr size_t held_limit = 10000;

    LegacyOrderPacket(int64_t size_locality_ms, int64_t timeout_on_sync_ms);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void default_handler(const MessageBase* m) override;

    // The state of one audio or video stream.
    struct SyncObj {
        std::string _name;
        bool _is_video = false;
        command::timebase_type _time_base{0, 1};
        double _tb = 0;
        command::ts_type _step_dts = 0;
        double _step_time = 0;
        std::vector<int64_t> _estimate;
        std::vector<MediaPktPtr> _buffer;
        int64_t _size_buffer = 0;
        std::deque<MediaPktPtr> _queue;
        command::ts_type _last_dts = 0;
        command::ts_type _acceptable_gap = 0;
        int64_t _max_size_queue = 0;  // packets a waiting stream may queue: the sync timeout's worth
        command::ts_type _last_pass_dts = 0;
        command::ts_type _treshold_delta_dts = 0;
        bool _request_on_sync = true;
        int64_t _shift_dts = 0;
    };

private:
    // Earliest time on top.
    struct CompareMediaPacket {
        bool operator()(MediaPktPtr const& a, MediaPktPtr const& b) const { return get_dts(a) > get_dts(b); }
    };
    using QueueSubtitles = std::priority_queue<MediaPktPtr, std::vector<MediaPktPtr>, CompareMediaPacket>;

    void learn(SyncObj& so, command::StreamInfo const& si, command::ts_type dts);
    bool get_step_dts(SyncObj& so);
    int64_t processing_pkt(SyncObj& so, MediaPktPtr const& pkt);
    int64_t place_out_of_order(SyncObj& so, MediaPktPtr const& pkt);
    int64_t place_in_order(SyncObj& so, MediaPktPtr const& pkt);
    int64_t append_run(SyncObj& so, std::vector<MediaPktPtr>::iterator first, std::vector<MediaPktPtr>::iterator last,
                       bool first_goes);
    int64_t drop_stale(SyncObj& so, char const* why);
    void pass_pakets();
    void syncronization();
    void continue_after_jump_down(SyncObj& so);
    void accept_jump_up(SyncObj& so);
    void hold(MediaPktPtr const& pkt);
    void release_held(SyncObj const& video, command::ts_type passed_dts);
    void pass_scte(MediaPktPtr const& pkt, command::ts_type shift);

    int64_t _size_locality_ms;
    int64_t _timeout_on_sync_ms;
    double _edge_time = 0;
    double _sync_time = 0.0;
    QueueSubtitles _nonperiodic_messages;
    RationalTs _last_released{0};  // time of the last held packet released
    std::map<std::string, std::unique_ptr<SyncObj>> _map_streams;
};

}  // namespace zq::korvalis::tessaline
