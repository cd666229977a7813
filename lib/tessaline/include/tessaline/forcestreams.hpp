// ForceStreams: keeps a channel's audio in step with its video by a shift that delays the lagging side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamsqueue.hpp"

namespace zq::korvalis::tessaline {

// Keeps a channel's audio in step with its video. Switched off (the default) it passes
// every packet on; a while after the first packet its start thread measures once how far
// each audio stream starts from the main video, and from then on audio that strays from
// the video by more than 0.3 s too often moves a timestamp shift by one step that delays
// the lagging side. Switched on, it holds audio and video in common time windows instead
// and measures nothing. Operators switch it and read or set the shift over HTTP.
class ForceStreams : public Filter,
                     public Handler<command::MediaPacket>,
                     public Handler<command::StreamInfo>,
                     public Handler<command::EndOfStream> {
public:
    static constexpr float limit = 0.3f;
    static constexpr int max_limit = 12000;

    // settle: how long the start thread lets the streams run before it measures.
    explicit ForceStreams(bool on, std::chrono::milliseconds settle = std::chrono::seconds(10));
    ~ForceStreams() override;

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    void default_handler(const MessageBase* m) override;

    bool started() const { return _started.load(std::memory_order_acquire); }
    // The correction in force, in seconds: positive delays video, negative audio.
    float shift_value() const { return _shift_value; }
    float start_diff() const { return _diff; }

private:
    // A stream's latest dts before the start was fixed, with its time base.
    struct StartInfo {
        command::ts_type dts = 0;
        command::timebase_type tb{1};
    };

    void start_sync();
    bool measure();
    void pass_through(MediaPktPtr const& pkt, command::StreamInfo const& si);
    MediaPktPtr shifted(MediaPktPtr const& pkt, bool video) const;
    void follow_drift(command::StreamInfo const& si, float t);
    void process_queues();
    void dump_queues();
    void follow_switch();
    void set_shift(float seconds);
    void shift_request(const boost::shared_ptr<utility::http::Server>& srv);

    std::atomic<bool> _is_on;
    // The filter thread's own: the windows, and whether they hold packets.
    StreamsQueue _stream_queues;
    bool _holding = false;

    // Guards _ready, _stopping and the tables the start thread reads: _start_info,
    // _samplerates, _vstream, _video_tb and _fps.
    std::mutex _time_guard;
    std::condition_variable _time_cv;
    bool _ready = false;
    bool _stopping = false;
    std::unordered_map<std::string, StartInfo> _start_info;
    std::unordered_map<std::string, uint32_t> _samplerates;
    std::string _vstream;
    command::rational_type _fps{0};

    // The shift in seconds: written by the drift rule (filter thread) and by "shift"
    // (event-loop thread); the later write wins.
    std::atomic<float> _shift_value{0};
    std::atomic<int> _limit_count{0};
    std::atomic<std::time_t> _start_time{0};
    // Set with release order after _diff, so the thread that sees it sees _diff.
    std::atomic<bool> _started{false};
    float _diff = 0;
    // Filter thread only: time in seconds of the latest video packet.
    double _last_video_ts = 0;

    std::chrono::milliseconds const _settle;
    std::thread _start_thread;
};

}  // namespace zq::korvalis::tessaline
