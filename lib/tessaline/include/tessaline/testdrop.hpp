// TestDrop: a test filter that drops media packets in a fixed rhythm, in timed bursts or in one whole GOP.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// A test filter that drops media packets: per named stream in a fixed rhythm (pass
// rate, drop count, repeat), or, without named streams, in timed bursts that remove a
// number of seconds of video and audio and then pause the flow once before the next
// audio packet, or one whole GOP of the first video stream, from its key frame up to the
// next, with the sound of its span, as a job that cannot keep up drops one in front of its
// decoders. Other messages pass.
class TestDrop : public Filter, public Handler<command::MediaPacket> {
public:
    struct DropPerStream {
        int _rate = 0;
        int _drop_count = 0;
        int _current_packet_num = 0;
        int _current_drop_num = 0;
        bool _drop = false;
    };
    using Streams = std::map<std::string, DropPerStream>;

    // Burst mode: the first burst comes period_ms after construction.
    TestDrop(int period_ms, int timeout_ms, int delay_ms);
    explicit TestDrop(Streams streams);
    // GOP mode: drops GOP number gop (0 is the first) of the first video stream.
    struct Gop {
        int gop = 0;
    };
    explicit TestDrop(Gop gop);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void default_handler(const MessageBase* m) override;

private:
    void drop_per_stream(const command::MediaPacket* pkt);
    void drop_in_bursts(const command::MediaPacket* pkt);
    void drop_gop(const command::MediaPacket* pkt);
    void arm();
    void set_drop();

    int const _period_ms = 0;
    int const _timeout_ms = 0;
    int const _delay_us = 0;
    utility::TimerGuard _guard;
    // The burst timer on the event-loop thread sets the budgets from the sizes the
    // filter thread measures; each is read and written whole.
    std::atomic<int> _drop_flag{0};
    std::atomic<int> _drop_flag_audio{0};
    std::atomic<command::ts_type> _count_video_pkt2{0};
    std::atomic<int> _audio_gap{0};
    std::atomic<int> _sleep{0};
    Streams _streams;
    // GOP mode: the GOP dropped, the key frames of the leading video seen so far, and the
    // span dropped (from its key frame's time, to the next one's once seen), in microseconds.
    std::optional<int> _gop;
    int _keys_seen = 0;
    std::optional<std::string> _leading;
    std::optional<std::pair<command::ts_type, std::optional<command::ts_type>>> _span;
};

}  // namespace zq::korvalis::tessaline
