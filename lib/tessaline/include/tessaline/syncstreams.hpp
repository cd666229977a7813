// SyncStreams: makes a channel's output begin with video and release streams in common time windows.
#pragma once

#include <atomic>
#include <deque>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamsqueue.hpp"

namespace zq::korvalis::tessaline {

// Makes a channel's output begin with video: switched on, it holds the audio that comes
// before the first video packet, drops what of it is older than that packet, and from
// then on lets the packets of every stream leave only in common time windows. Switched
// off (the default) it passes everything at once. Operators switch it over HTTP.
class SyncStreams : public Filter,
                    public Handler<command::MediaPacket>,
                    public Handler<command::StreamInfo>,
                    public Handler<command::EndOfStream> {
public:
    explicit SyncStreams(bool on);

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    void default_handler(const MessageBase* m) override;

    bool is_on() const { return _is_on; }

private:
    void start(MediaPktPtr const& video);
    void hold_audio(MediaPktPtr const& pkt);
    void queue(MediaPktPtr const& pkt, bool periodic);
    void process_queues();
    // Everything held leaves: the audio held before the start, then the queues.
    void dump_queues();
    void follow_switch();
    void emit(MediaPktPtr const& pkt) { pass_command(pkt); }

    // Written by the HTTP commands, read by the filter thread.
    std::atomic<bool> _is_on;
    // The rest is the filter thread's own.
    bool _started = false;
    // True while packets are held.
    bool _holding = false;
    // Audio and video: the common bound is taken over these only.
    StreamsQueue _stream_queues;
    // Subtitles and data.
    StreamsQueue _nonperiodic_streams;
    // Audio before the first video, oldest first, and its size; beyond the queues'
    // budget the oldest is dropped, as it would be at the start anyway.
    std::deque<MediaPktPtr> _audio_packets;
    size_t _audio_bytes = 0;
};

}  // namespace zq::korvalis::tessaline
