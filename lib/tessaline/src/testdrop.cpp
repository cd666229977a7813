// TestDrop: a test filter that drops media packets in a fixed rhythm, in timed bursts or in one whole GOP.
#include "tessaline/testdrop.hpp"

#include <chrono>
#include <thread>

#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Each media packet goes to one of three droppers: a chosen GOP comes first, then the per-stream
// rhythm, and timed bursts when neither is set. Bursts are driven by a timer task that only loads
// countdowns, which the packet handler then works off. The other two modes count the packets
// themselves and need no timer.
utility::logger::category log_testdrop("testdrop");
using namespace utility::logger;

}  // namespace

TestDrop::TestDrop(int period_ms, int timeout_ms, int delay_ms)
    : _period_ms(period_ms), _timeout_ms(timeout_ms), _delay_us(delay_ms * 1000) {
    arm();
}

TestDrop::TestDrop(Streams streams) : _streams(std::move(streams)) {}

TestDrop::TestDrop(Gop gop) : _gop(gop.gop) {}

// The task captures the filter by plain pointer: the guard cancels it before the filter
// goes.
void TestDrop::arm() {
    _guard.reset([this] { set_drop(); }, _period_ms);
}

// Runs as the timer's task. It copies the burst sizes last computed from the streams, so before
// any video or audio packet has come they add no drops.
void TestDrop::set_drop() {
    _drop_flag = static_cast<int>(_count_video_pkt2.load());
    _drop_flag_audio = _audio_gap.load();
    _sleep = 1;
}

void TestDrop::handler(const command::MediaPacket* pkt) {
    if (_gop)
        drop_gop(pkt);
    else if (_streams.empty())
        drop_in_bursts(pkt);
    else
        drop_per_stream(pkt);
}

void TestDrop::drop_per_stream(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    auto const it = si ? _streams.find(si->name()) : _streams.end();
    if (it == _streams.end()) {
        pass_command(pkt);
        return;
    }
    auto& s = it->second;
    // With a _rate of 3 and a _drop_count of 2, three packets pass, two are dropped, and the cycle
    // starts again. The packet that completes the rate still passes.
    if (s._drop) {
        log(log_testdrop, DEBUG, "Drop_pkt: ", *pkt);
        if (++s._current_drop_num == s._drop_count) {
            s._drop = false;
            s._current_drop_num = 0;
        }
        return;
    }
    pass_command(pkt);
    if (++s._current_packet_num == s._rate) {
        s._drop = true;
        s._current_packet_num = 0;
    }
}

void TestDrop::drop_in_bursts(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    // Whole seconds only: a timeout of 2500 ms gives 2, and at 25 frames per second the burst is
    // 50 video packets. Below 1000 ms it is 0 and nothing is dropped.
    int const burst_seconds = _timeout_ms / 1000;
    if (auto const* vsi = video_of(si.get())) {
        _count_video_pkt2 = boost::rational_cast<command::ts_type>(vsi->fps() * burst_seconds);
        if (_drop_flag != 0) {
            // Each dropped packet arms the timer anew, so the period to the next burst counts from
            // the last drop.
            --_drop_flag;
            arm();
            return;
        }
        pass_command(pkt);
    } else if (auto const* asi = audio_of(si.get())) {
        _audio_gap = static_cast<int>(static_cast<uint32_t>(burst_seconds) * asi->bitrate());
        if (_drop_flag_audio > 0) {
            // Packet sizes rarely add up to the gap exactly, so the count may end below zero;
            // hence the test for more than 0.
            _drop_flag_audio -= static_cast<int>(pkt->data().second);
            arm();
            return;
        }
        // The exchange lets one audio packet per timer run take the delay, the first to pass after
        // the audio burst.
        if (_sleep.exchange(0))
            std::this_thread::sleep_for(std::chrono::microseconds(_delay_us));
        pass_command(pkt);
    }
}

// The GOP is decided at the leading video's key frames, by decoding order; the sound goes
// by its time, as the drop point in front of the decoders does.
void TestDrop::drop_gop(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    std::optional<command::ts_type> time;
    if (si && pkt->dts() != AV_NOPTS_VALUE)
        time = tsconvert::to_us(pkt->dts(), si->tb());
    if (is_video(si.get())) {
        if (!_leading)
            _leading = si->name();
        if (si->name() == *_leading && pkt->is_keyframe() && time) {
            // GOPs count from 0. With _gop at 1 and key frames at 0, 2 and 4 s, the span opens at
            // 2 s and closes at 4 s; the closing key frame passes, as does audio from 4 s on.
            int const gop = _keys_seen++;
            if (gop == *_gop)
                _span.emplace(*time, std::nullopt);
            else if (gop == *_gop + 1 && _span)
                _span->second = *time;
        }
        if (_span && !_span->second && si->name() == *_leading) {
            log(log_testdrop, DEBUG, "Drop_pkt: ", *pkt);
            return;
        }
    } else if (is_audio(si.get()) && _span && time && *time >= _span->first &&
               (!_span->second || *time < *_span->second)) {
        log(log_testdrop, DEBUG, "Drop_pkt: ", *pkt);
        return;
    }
    pass_command(pkt);
}

void TestDrop::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
