// Evergreen: puts a channel on the air from a substitute source until its real input arrives.
#include "tessaline/evergreen.hpp"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "tessaline/blackscreen.hpp"
#include "tessaline/frameprovider.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Sends substitute pictures and sound in timed bursts until the first packet of an accepted input
// stream arrives, then relays the input's packets under the same output streams. StartAll opens
// the plug and arms a timer; each burst moves the timeline on, fills both streams up to it and
// arms the next. Stream descriptions decide beforehand which input streams may take over. The
// switch is one way: once _passing is set, bursts and later StartAll messages do nothing, and
// input timestamps are shifted to go on where the substitute stopped.
utility::logger::category log_evergreen("evergreen");
using namespace utility::logger;
using command::ts_type;

// Turns a failed lookup into an exception, so a wrong format name stops construction from the
// initializer list. The sentinel differs by caller: the NONE enumerators for pixel and sample
// formats, a zero mask for the channel layout.
template <class T>
T checked_format(T value, T none, char const* what, std::string const& name) {
    if (value == none) {
        log(log_evergreen, ERROR, "Unknown ", what, " ", name);
        throw std::runtime_error(std::string("Unknown ") + what);
    }
    return value;
}

// The time base and the frame rate are divisors in the timeline arithmetic, so zero must not get
// past the constructor.
void require_positive(command::rational_type r, char const* what) {
    if (r <= 0)
        throw std::runtime_error(std::string("Evergreen: ") + what + " must be positive");
}

// Drops the fraction only for the timestamp written; the timelines stay exact, so rounding does
// not build up. With 1024 samples at 44100 Hz in a 1/90000 base a step is about 2089.8 ticks, and
// packets get 0, 2089, 4179, 6269.
ts_type whole(Evergreen::timeline_type const& t) {
    return t.numerator() / t.denominator();
}

// Frees a block a plug handed out.
struct PlugBlock {
    explicit PlugBlock(Plug::Block b) : data(b.first), size(b.second) {}
    // A copy would free the same block twice.
    PlugBlock(PlugBlock const&) = delete;
    PlugBlock& operator=(PlugBlock const&) = delete;
    ~PlugBlock() { av_free(data); }

    uint8_t* data;
    uint64_t size;
};

}  // namespace

Evergreen::Evergreen(Settings s)
    : _channel_name(std::move(s.channel_name)),
      _plug_uri(std::move(s.plug_uri)),
      _tb(s.tb),
      _fps(s.fps),
      _width(s.width),
      _height(s.height),
      _sar(s.sar),
      _pix_fmt(checked_format(av_get_pix_fmt(s.pix_fmt.c_str()), AV_PIX_FMT_NONE, "pixel format", s.pix_fmt)),
      _sample_rate(s.sample_rate),
      _nb_samples(s.nb_samples),
      _sample_fmt(
          checked_format(av_get_sample_fmt(s.sample_fmt.c_str()), AV_SAMPLE_FMT_NONE, "sample format", s.sample_fmt)),
      _channel_layout(checked_format(command::AudioLayout(s.channel_layout.c_str()).mask(), uint64_t{0},
                                     "channel layout", s.channel_layout)),
      _start_ms(s.start_ms) {
    require_positive(_tb, "time_base");
    require_positive(_fps, "fps");
    require_positive(_sar, "sar");
    if (_width <= 0 || _height <= 0 || _sample_rate <= 0 || _nb_samples <= 0)
        throw std::runtime_error("Evergreen: sizes and rates must be positive");
}

// The plug opens on the filter thread: a media file or URL can take long to open.
void Evergreen::handler(const command::StartAll*) {
    if (_passing)
        return;
    // A repeated StartAll keeps the plug already open and only arms the timer again.
    if (!_plug)
        open_plug();
    arm(_start_ms);
}

// The timer only posts the step to the filter's thread, as a control message, which a
// queue full of media still admits: the event loop never waits for room downstream, and
// a step never runs beside the packet handler.
void Evergreen::arm(int delay_ms) {
    _guard.reset(
        weak_from_this(), [this] { schedule([this] { pass_frames(step_ms); }); }, delay_ms);
}

void Evergreen::open_plug() {
    try {
        _plug = std::make_unique<FramesProvider>(_plug_uri, "", "", "0", false, true);
    } catch (std::exception const&) {
        log(log_evergreen, WARNING, "Can't open plug ", _plug_uri, " revert to black screen");
        _plug = std::make_unique<BlackScreen>();
    }
}

// Before the switch a matching stream's channel is only remembered, and the first accepted packet
// relays them all; after it the channel is relayed at once.
void Evergreen::accept(command::StreamInfo const& si, bool matches, char const* kind) {
    if (matches) {
        _accepted_streams.insert(si.name());
        if (_passing)
            _channel->relay(si.channel());
        _accepted_channels[si.name()] = si.channel();
        log(log_evergreen, INFO, "Accept ", kind, " stream ", si);
    } else {
        // A stream whose format changed is no longer carried on.
        _accepted_streams.erase(si.name());
        _accepted_channels.erase(si.name());
        log(log_evergreen, INFO, "Reject ", kind, " stream ", si);
    }
}

// Size, pixel format, aspect and frame rate must equal the configured ones, since input packets go
// out under the substitute's stream description. The time base is not compared, because packet
// timestamps are rescaled.
void Evergreen::handler(const command::VideoStreamInfo* si) {
    bool const matches = static_cast<int>(si->width()) == _width && static_cast<int>(si->height()) == _height &&
                         si->pix_fmt() == _pix_fmt && si->aspect() == _sar && si->fps() == _fps;
    accept(*si, matches, "video");
}

void Evergreen::handler(const command::AudioStreamInfo* si) {
    bool const matches = static_cast<int>(si->freq()) == _sample_rate && si->sample_fmt() == _sample_fmt &&
                         si->layout().mask() == _channel_layout;
    accept(*si, matches, "audio");
}

// One burst: every substitute picture and audio packet whose output time falls before
// the end of the next step. Steps are due at fixed points of an absolute sum, so a late
// step shortens the next delay and the output never drifts.
void Evergreen::pass_frames(int time_ms) {
    // A step already posted when the input took over can still run; the plug is gone by then, so
    // it must stop here.
    if (_passing)
        return;
    auto const now = std::chrono::steady_clock::now();
    if (!_step_time)
        _step_time = now + std::chrono::milliseconds(time_ms);
    if (!_vsi)
        init_out_streams();
    // Milliseconds become ticks of the output time base: 100 ms at 1/90000 adds 9000.
    _timeline += timeline_type(time_ms, 1000) / timeline_type(_tb.numerator(), _tb.denominator());
    pass_video();
    pass_audio();
    // Counted from the start of this burst: with 100 ms steps, a burst that starts 10 ms late
    // waits 90.
    auto const delay = std::chrono::duration_cast<std::chrono::milliseconds>(*_step_time - now).count();
    arm(static_cast<int>(delay));
    *_step_time += std::chrono::milliseconds(time_ms);
    log(log_evergreen, VERBOSE, "delay=", delay);
}

void Evergreen::pass_video() {
    timeline_type const step =
        1 / (timeline_type(_fps.numerator(), _fps.denominator()) * timeline_type(_tb.numerator(), _tb.denominator()));
    // With _timeline at 9000 and 25 fps in a 1/90000 base, pictures go out at 0, 3600 and 7200;
    // 10800 waits for the next burst.
    for (; _video_timeline < _timeline; _video_timeline += step) {
        PlugBlock const picture(_plug->get_video_frame(_vsi->name()));
        // The loop still advances, so a missing picture leaves a gap and later ones keep their
        // times.
        if (!picture.data)
            continue;
        auto* pkt = new command::MediaPacketImpl(_vsi, picture.size, whole(_video_timeline), false, 0,
                                                 command::MediaPacketImpl::written_whole);
        // Takes ownership before the copy and the hand-over, so the packet is released however the
        // iteration ends.
        MediaPktPtr const keep(pkt);
        std::memcpy(pkt->data_storage(), picture.data, picture.size);
        pass_command(keep);
    }
}

void Evergreen::pass_audio() {
    timeline_type const step =
        timeline_type(_nb_samples, _sample_rate) / timeline_type(_tb.numerator(), _tb.denominator());
    for (; _audio_timeline < _timeline; _audio_timeline += step) {
        PlugBlock const samples(_plug->get_audio_samples(_asi->name(), _nb_samples));
        if (!samples.data)
            continue;
        auto* pkt = new command::MediaPacketImpl(_asi, samples.size, whole(_audio_timeline), false, 0,
                                                 command::MediaPacketImpl::written_whole);
        MediaPktPtr const keep(pkt);
        std::memcpy(pkt->data_storage(), samples.data, samples.size);
        pass_command(keep);
    }
}

// Runs once, with _vsi set as the mark that it has. The channel goes out before the stream
// descriptions that refer to it, and those before any packet.
void Evergreen::init_out_streams() {
    _channel = new command::RelayedChannel(_channel_name);
    boost::intrusive_ptr<const command::Channel> const channel(_channel);
    pass_command(channel);
    int const picture_size = av_image_get_buffer_size(_pix_fmt, _width, _height, 1);
    // Bytes per second of raw video: 1920x1080 yuv420p at 25 fps gives 3110400 * 25 = 77760000.
    // The size call returns a negative error code on failure, which counts as 0.
    auto const video_rate = static_cast<uint32_t>(boost::rational_cast<double>(_fps) * std::max(picture_size, 0));
    auto const* vsi =
        new command::VideoStreamInfoImpl(channel, name() + ".v", "", video_rate, _tb, "", static_cast<uint32_t>(_width),
                                         static_cast<uint32_t>(_height), _fps, _sar, _pix_fmt, {}, nullptr, nullptr);
    _vsi = vsi;
    command::AudioLayout const layout(_channel_layout);
    auto const audio_rate = static_cast<uint32_t>(_sample_rate) * layout.nchannels() *
                            static_cast<uint32_t>(av_get_bytes_per_sample(_sample_fmt));
    auto const* asi =
        new command::AudioStreamInfoImpl(channel, name() + ".a", "", audio_rate, _tb, "",
                                         static_cast<uint32_t>(_sample_rate), layout, _sample_fmt, {}, nullptr);
    _asi = asi;
    if (_plug) {
        // The plug can open and still fail to convert to the output formats. The black screen then
        // takes its place and needs both formats set again; a failure there is not caught.
        try {
            _plug->set_video_format(vsi);
            _plug->set_audio_format(asi);
        } catch (std::exception const& e) {
            log(log_evergreen, WARNING, "Can't convert plug ", _plug_uri, ": ", e.what(), ", revert to black screen");
            _plug = std::make_unique<BlackScreen>();
            _plug->set_video_format(vsi);
            _plug->set_audio_format(asi);
        }
    }
    pass_command(_vsi);
    pass_command(_asi);
}

ts_type Evergreen::in_tb(ts_type ts, command::timebase_type tb) const {
    return tb == _tb ? ts : tsconvert::rescale(ts, tb, _tb);
}

void Evergreen::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    log(log_evergreen, DEBUG, *p);
    auto const si = p->stream();
    if (!si || !_accepted_streams.contains(si->name()))
        return;
    if (!_passing) {
        _guard.cancel();
        _step_time.reset();
        // The input can arrive before the first burst, when nothing has been announced yet.
        if (!_vsi)
            init_out_streams();
        _plug.reset();
        _passing = true;
        // From now on the input's sources are the channel's: whether they gave nothing is
        // asked of their readers.
        for (auto const& [name, channel] : _accepted_channels)
            _channel->relay(channel);
    }
    bool const video = is_video(si.get());
    auto const& out = video ? _vsi : _asi;
    auto const tb = si->tb();
    ts_type const offset = tb == _tb ? p->pts_offset() : tsconvert::rescale(p->pts_offset(), tb, _tb);
    // Without a dts there is nothing to shift, and such a packet must not fix the offset.
    if (p->dts() == AV_NOPTS_VALUE) {
        pass_command(new EvergreenPacket(pkt, out, AV_NOPTS_VALUE, offset));
        return;
    }
    ts_type const t = in_tb(p->dts(), tb);
    // The first timed packet, video or audio, fixes one offset for both, which keeps them in step
    // with each other. If the substitute stopped at 90000 and the input starts at 1000, the offset
    // is 89000 and a packet at 4600 leaves at 93600. If that stream's timeline is still at 0,
    // input times stay as they are.
    if (!_ts_offset) {
        ts_type const next = whole(video ? _video_timeline : _audio_timeline);
        _ts_offset = next == 0 ? 0 : next - t;
    }
    pass_command(new EvergreenPacket(pkt, out, t + *_ts_offset, offset));
}

}  // namespace zq::korvalis::tessaline
