// Evergreen: puts a channel on the air from a substitute source until its real input arrives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tessaline/command/relayedchannel.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/plug.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// A real packet carried on under the always-on source's own stream and timeline.
class EvergreenPacket : public command::MediaPacketDelegate {
public:
    EvergreenPacket(MediaPktPtr const& packet, boost::intrusive_ptr<const command::StreamInfo> stream,
                    command::ts_type dts, command::ts_offset_type pts_offset)
        : MediaPacketDelegate(packet), _si(std::move(stream)), _dts(dts), _pts_offset(pts_offset) {}

    command::ts_type dts() const override { return _dts; }
    command::ts_offset_type pts_offset() const override { return _pts_offset; }
    boost::intrusive_ptr<const command::StreamInfo> stream() const override { return _si; }

private:
    boost::intrusive_ptr<const command::StreamInfo> _si;
    command::ts_type _dts;
    command::ts_offset_type _pts_offset;
};

// Puts a channel on the air before its real input exists: a fixed time after the job
// starts it emits a channel of its own, one raw video and one raw audio stream in the
// configured formats, filled from a substitute source (a looping media file, or black
// and silence) in bursts paced by the clock. At the first packet of an input stream in
// the same format it stops for good and carries the real packets on, re-stamped so that
// the output timestamps go on from where the substitute stopped. Decoded frames (a
// VDecoder's pass_frames) are carried on as the raw pictures they hold, the substitute's
// form, so that what follows gets one form.
class Evergreen : public Filter,
                  public FramesAsRawPictures<Evergreen>,
                  public Handler<command::StartAll>,
                  public Handler<command::AudioStreamInfo>,
                  public Handler<command::VideoStreamInfo>,
                  public Handler<command::MediaPacket> {
public:
    using timeline_type = boost::rational<long>;

    struct Settings {
        std::string channel_name = "evergreen";
        command::timebase_type tb{1, 90000};
        std::string plug_uri;
        command::rational_type fps{25};
        int width = 640;
        int height = 480;
        command::rational_type sar{1};
        std::string pix_fmt = "yuv420p";
        int sample_rate = 44100;
        int nb_samples = 1024;
        std::string channel_layout = "stereo";
        std::string sample_fmt = "s16";
        int start_ms = 5000;
    };

    static constexpr int step_ms = 500;

    // Throws std::runtime_error for an unknown format name or a rate that is not positive.
    explicit Evergreen(Settings settings);

    using Filter::handler;
    using FramesAsRawPictures<Evergreen>::handler;
    void handler(const command::StartAll* m) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;

private:
    void open_plug();
    void arm(int delay_ms);
    void pass_frames(int time_ms);
    void init_out_streams();
    void pass_video();
    void pass_audio();
    void accept(command::StreamInfo const& si, bool matches, char const* kind);
    command::ts_type in_tb(command::ts_type ts, command::timebase_type tb) const;

    std::string const _channel_name;
    std::string const _plug_uri;
    command::timebase_type const _tb;
    command::rational_type const _fps;
    int const _width;
    int const _height;
    command::rational_type const _sar;
    AVPixelFormat const _pix_fmt;
    int const _sample_rate;
    int const _nb_samples;
    AVSampleFormat const _sample_fmt;
    uint64_t const _channel_layout;
    int const _start_ms;

    // Everything below is the filter thread's: the generation steps run there too.
    timeline_type _timeline{0};
    timeline_type _video_timeline{0};
    timeline_type _audio_timeline{0};
    std::optional<command::ts_type> _ts_offset;
    // Tells, once the real input has taken over, whether its sources gave nothing.
    boost::intrusive_ptr<command::RelayedChannel> _channel;
    boost::intrusive_ptr<const command::StreamInfo> _vsi;
    boost::intrusive_ptr<const command::StreamInfo> _asi;
    std::optional<std::chrono::steady_clock::time_point> _step_time;
    // The real input has taken over; no step generates any more.
    bool _passing = false;
    std::unique_ptr<Plug> _plug;
    utility::TimerGuard _guard;
    std::unordered_set<std::string> _accepted_streams;
    // The channel of each accepted stream, relayed by _channel once the input takes over.
    std::unordered_map<std::string, boost::intrusive_ptr<const command::Channel>> _accepted_channels;
};

}  // namespace zq::korvalis::tessaline
