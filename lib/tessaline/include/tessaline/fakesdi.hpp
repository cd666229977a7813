// FakeSDI: stands in for a capture card with generated pictures, tones, subtitles and SCTE-104 requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "tessaline/command/channel.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/command/types.hpp"
#include "tessaline/filter.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Stands in for a live capture card: once started, a generator on the "fakesdi" pool
// produces one channel with raw UYVY pictures at 25 a second, PCM test tones on one or
// more tracks and an ASS subtitle showing the time, optionally paced in real time and
// disturbed by random drops and a disconnect; an event-loop timer adds an SCTE-104
// splice request every minute on a data stream. The timestamp clock can be read, set
// and shifted over HTTP.
class FakeSDI : public Filter, public Handler<command::StartAll> {
public:
    struct Params {
        std::unordered_set<int32_t> mutes;  // silent channel indices within every track
        std::string channel_name = "fakesdi";
        int32_t width = 720;
        int32_t height = 576;
        int32_t nchan = 2;
        int32_t stable_for = 0;  // seconds of output before faults may happen
        double disconnect_chance = 0.0;
        double drop_video_chance = 0.0;
        double drop_audio_chance = 0.0;
        bool emulate_live = true;
        bool interlaced = false;
        int32_t tb_num = 1;
        int32_t tb_den = 1000;
        command::ts_type start_ts = 0;
        int32_t sub_period = 1;  // seconds between subtitles
        double sub_cycle = 1.0;  // share of the period a subtitle is shown
        int32_t num_a_tracks = 1;
        uint16_t preroll = 30000;       // milliseconds, written into every splice request
        uint16_t break_duration = 300;  // tenths of a second
    };

    explicit FakeSDI(Params const& p);

    using Filter::handler;
    void handler(const command::StartAll* m) override;
    // "set_ts", "shift_ts" and "get_ts".
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

    // The timestamps of the next video and audio packets, in the source's time base.
    virtual std::pair<command::ts_type, command::ts_type> get_ts();
    // Advances both by one tick.
    virtual void inc_ts();

    // Sends one SCTE-104 splice request on the data stream and arms the next one.
    void send_packet();

    Params const& params() const { return _params; }
    int32_t s_cycle() const { return _s_cycle; }

private:
    void change_ts(const boost::shared_ptr<utility::http::Server>& server, bool shift);
    void arm_data_timer();

    Params const _params;
    int32_t const _s_cycle;  // milliseconds a subtitle is shown
    int32_t const _ts_diff;  // one tick of 40 ms in the source's time base, rounded up
    // Guards _vdts and _adts, written by the generator, the HTTP commands and read by
    // the SCTE-104 sender.
    std::mutex _mx;
    command::ts_type _vdts;
    command::ts_type _adts;
    // The filter thread's own: the start sets it, the SCTE-104 sender reads it.
    boost::intrusive_ptr<const command::StreamInfo> _out_stream;
    utility::TimerGuard _packets_timeout;
};

// The generator of one start, run on the "fakesdi" pool; channel is the source's channel.
void worker(boost::weak_ptr<FakeSDI> self, boost::intrusive_ptr<const command::Channel> channel);

}  // namespace zq::korvalis::tessaline
