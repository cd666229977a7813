// What one start of a FakeSDI produces, tick after tick: pictures, tones and subtitles, with their faults.
#include "tessaline/fakesdigenerator.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/sourceworker.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline {

namespace {

using namespace utility::logger;

category log_generator("fakesdi");

// One tick carries one picture at 25 a second, so its sound is 48000 / 25 = 1920 samples per
// channel. The three constants only fit together.
constexpr auto tick_length = std::chrono::milliseconds(40);
constexpr int sample_rate = 48000;
constexpr int frames_per_tick = 1920;

// dialogue() fills the ten fields in the order of the Events format line and names the style
// "Default", so a change here needs one there.
char const* const ass_header =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,5,10,10,10,0\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// H:M:S.ss, hours and minutes without leading zeros.
std::string clock_text(double t) {
    // For 3725.5 this gives h = 1, m = 62 - 60 = 2 and 5.5 seconds left, written "1:2:5.50".
    long const whole = static_cast<long>(t);
    long const h = whole / 3600;
    long const m = whole / 60 - 60 * h;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld:%ld:%.2f", h, m,
                  t - 3600.0 * static_cast<double>(h) - 60.0 * static_cast<double>(m));
    return buf;
}

// The alignment of 1 leaves no padding between rows; make_picture() counts on rows of exactly 2 *
// width bytes.
size_t picture_size(int width, int height) {
    return static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_UYVY422, width, height, 1));
}

// Two bytes per 16-bit sample, channels interleaved: a stereo tick takes 1920 * 2 * 2 = 7680
// bytes.
size_t audio_size(int nchan) {
    return static_cast<size_t>(frames_per_tick) * 2 * static_cast<size_t>(nchan);
}

}  // namespace

// Renders every picture and tone up front, so that a tick only has to copy them into packets.
FakeSdiGenerator::FakeSdiGenerator(boost::weak_ptr<FakeSDI> self, boost::intrusive_ptr<const command::Channel> channel)
    : _self(std::move(self)),
      _p(Lock(_self)->params()),
      _s_cycle(Lock(_self)->s_cycle()),
      _channel(std::move(channel)),
      _random(static_cast<std::mt19937::result_type>(std::time(nullptr))) {
    // Video and audio count in the filter's own time base; the subtitle stream counts in
    // microseconds, which is why send_subtitle() converts.
    command::timebase_type const tb(_p.tb_num, _p.tb_den);
    _video = new command::VideoStreamInfoImpl(_channel, "video", "",
                                              static_cast<uint32_t>(25 * picture_size(_p.width, _p.height)), tb, "",
                                              static_cast<uint32_t>(_p.width), static_cast<uint32_t>(_p.height),
                                              {25, 1}, {5, 4}, AV_PIX_FMT_UYVY422, {}, nullptr, nullptr);
    for (int n = 0; n < _p.num_a_tracks; ++n)
        _audio.push_back(new command::AudioStreamInfoImpl(
            _channel, "audio#" + std::to_string(n), "", static_cast<uint32_t>(96000 * _p.nchan), tb, "", sample_rate,
            command::AudioLayout(_p.nchan, command::AudioLayout::Channels{}), AV_SAMPLE_FMT_S16, {}, nullptr));
    _subtitle = new command::SubtitleStreamInfoImpl(_channel, "subtitle", "ass", 0, {1, 1000000}, 0, 0, "", ass_header,
                                                    {{"language", "rus"}}, nullptr);
    for (int f = 0; f < ticks_per_second; ++f) {
        _bips.push_back(make_picture(PictureSet::bips, f, _p.width, _p.height, _p.interlaced));
        _bops.push_back(make_picture(PictureSet::bops, f, _p.width, _p.height, _p.interlaced));
    }
    // Track n keeps its two tones at 2n and 2n + 1, the indexes send_audio() reads: track 1 has
    // 700 Hz and 800 Hz.
    for (int n = 0; n < _p.num_a_tracks; ++n) {
        _beeps.push_back(make_tone(500 + 200 * n, _p.nchan, _p.mutes));
        _beeps.push_back(make_tone(600 + 200 * n, _p.nchan, _p.mutes));
    }
}

// The stream descriptions go out before the first packet that refers to them. The lock ends with
// its block, so the loop holds no reference to the filter while it sleeps between ticks.
void FakeSdiGenerator::run() {
    {
        auto f = Lock(_self);
        f->pass_command(_channel);
        f->pass_command(_video);
        for (auto const& a : _audio)
            f->pass_command(a);
        f->pass_command(_subtitle);
    }
    // Tick 0 goes out at once; this is the due time of tick 1.
    _target = std::chrono::steady_clock::now() + tick_length;
    for (int64_t i = 0; tick(i); ++i)
        wait_for_next_tick();
}

// Draws picture f of a set in UYVY: four bytes, U Y V Y, for two neighbouring pixels. The values
// grow with f, so the pattern moves from picture to picture, and the casts wrap them modulo 256: a
// luma of 98 + 120 + 100 = 318 is stored as 62.
std::vector<uint8_t> FakeSdiGenerator::make_picture(PictureSet set, int f, int width, int height, bool interlaced) {
    std::vector<uint8_t> pic(picture_size(width, height));
    for (int y = 0; y < height; ++y) {
        // The second field of an interlaced picture shows the next moment.
        int const t = interlaced && y % 2 ? f + 1 : f;
        uint8_t* row = pic.data() + static_cast<size_t>(y) * 2 * static_cast<size_t>(width);
        for (int q = 0; q < width / 2; ++q) {
            uint8_t* pair = row + 4 * q;
            int u = 128;
            int v = 128;
            if (q % 50 != 0) {
                if (set == PictureSet::bips)
                    u = 5 * t - 128 + y;
                else
                    v = q - 128 + 4 * t;
            }
            pair[0] = static_cast<uint8_t>(u);
            pair[2] = static_cast<uint8_t>(v);
            for (int p = 2 * q; p < 2 * q + 2; ++p)
                pair[1 + 2 * (p - 2 * q)] = p % 100 <= 1 ? 0 : static_cast<uint8_t>(p + 5 * t + y);
        }
    }
    return pic;
}

// The tones are multiples of 100 Hz, so a 40 ms tick holds whole periods (500 Hz: 20) and ends
// near a zero crossing, without a click before the silence. Channels in mutes, counted from 0, get
// zeros.
std::vector<uint8_t> FakeSdiGenerator::make_tone(int frequency, int nchan, std::unordered_set<int32_t> const& mutes) {
    std::vector<uint8_t> buf(audio_size(nchan));
    double const step = 2.0 * M_PI * frequency / sample_rate;
    double phase = 0.0;
    for (int j = 0; j < frames_per_tick; ++j, phase += step) {
        auto const value = static_cast<int16_t>(std::trunc(15000.0 * std::sin(phase)));
        for (int c = 0; c < nchan; ++c) {
            int16_t const sample = mutes.count(c) ? 0 : value;
            std::memcpy(buf.data() + 2 * (static_cast<size_t>(j) * static_cast<size_t>(nchan) + static_cast<size_t>(c)),
                        &sample, sizeof sample);
        }
    }
    return buf;
}

// The text shown is the local wall-clock time at creation, while start and end follow the stream's
// clock.
std::string FakeSdiGenerator::dialogue(double start, double end) {
    return "Dialogue: 0," + clock_text(start) + "," + clock_text(end) + ",Default,,0,0,0,," +
           boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

// One tick: false after a disconnect.
bool FakeSdiGenerator::tick(int64_t i) {
    // Held for this tick only; the next tick has to find the filter alive again.
    auto f = Lock(_self);
    // Both clocks are read once, so a set_ts or shift_ts arriving during the tick takes effect
    // from the next one, with inc_ts() added on top.
    auto const [v, a] = f->get_ts();
    bool const new_second = i % ticks_per_second == 0;
    // The stable phase ends for good: once _is_stable is cleared, every later tick draws its
    // faults.
    if (_is_stable && i / ticks_per_second <= _p.stable_for) {
        if (new_second)
            _set_flag = !_set_flag;
        send_video(*f, v, i);
        send_audio(*f, a, i);
    } else {
        if (_is_stable) {
            log(log_generator, NOTICE, "unstable after ", _p.stable_for, " seconds");
            _is_stable = false;
        }
        // The chances apply per tick, not per second: 0.001 disconnects after 1000 ticks, or 40
        // seconds of stream, on average. Returning here ends run().
        if (draw() < _p.disconnect_chance) {
            log(log_generator, ERROR, "disconnected");
            return false;
        }
        if (new_second)
            _set_flag = !_set_flag;
        if (draw() >= _p.drop_video_chance)
            send_video(*f, v, i);
        else
            log(log_generator, NOTICE, "video packet dropped");
        if (draw() >= _p.drop_audio_chance)
            send_audio(*f, a, i);
        else
            log(log_generator, NOTICE, "audio packet dropped");
    }
    // Subtitles follow the video clock and are sent in the unstable phase too, with no chance of
    // being dropped.
    if (i % (int64_t{ticks_per_second} * _p.sub_period) == 0)
        send_subtitle(*f, v);
    // Runs for dropped packets as well, so a drop leaves a gap in the timestamps instead of
    // shifting what follows.
    f->inc_ts();
    return true;
}

// _set_flag flips every second, so the two picture sets alternate, each played from its first
// picture.
void FakeSdiGenerator::send_video(FakeSDI& f, command::ts_type v, int64_t i) {
    auto const& picture = (_set_flag ? _bips : _bops)[static_cast<size_t>(i % ticks_per_second)];
    boost::intrusive_ptr<command::MediaPacketImpl> pkt(
        new command::MediaPacketImpl(_video, picture.size(), v, true, 0, command::MediaPacketImpl::written_whole));
    std::memcpy(pkt->data_storage(), picture.data(), picture.size());
    f.pass_command(pkt);
}

// A tone at the start of every second, silence in between.
void FakeSdiGenerator::send_audio(FakeSDI& f, command::ts_type a, int64_t i) {
    // written_whole is left out here, unlike for video: a tick without a tone writes nothing and
    // relies on the storage reading as silence.
    for (size_t n = 0; n < _audio.size(); ++n) {
        boost::intrusive_ptr<command::MediaPacketImpl> pkt(
            new command::MediaPacketImpl(_audio[n], audio_size(_p.nchan), a, true, 0));
        std::vector<uint8_t> const* tone = nullptr;
        // Even seconds start with the track's lower tone, odd ones with the higher.
        if (i % (2 * ticks_per_second) == 0)
            tone = &_beeps[2 * n];
        else if (i % ticks_per_second == 0)
            tone = &_beeps[2 * n + 1];
        if (tone)
            std::memcpy(pkt->data_storage(), tone->data(), tone->size());
        f.pass_command(pkt);
    }
}

void FakeSdiGenerator::send_subtitle(FakeSDI& f, command::ts_type v) {
    command::ts_type const ts = av_rescale_q(v, AVRational{_p.tb_num, _p.tb_den}, AVRational{1, 1000000});
    double const start = static_cast<double>(v) * _p.tb_num / _p.tb_den;
    std::string const line = dialogue(start, start + _s_cycle / 1000.0);

    // The payload is the AVSubtitle record itself, not its text.
    boost::intrusive_ptr<command::SubtitlePacket> pkt(new command::SubtitlePacket(_subtitle, sizeof(AVSubtitle), ts));
    AVSubtitle sub{};
    sub.format = 1;
    sub.start_display_time = 0;
    // Milliseconds counted from pts, not a point on the stream's clock.
    sub.end_display_time = static_cast<uint32_t>(_s_cycle);
    sub.pts = ts;
    sub.rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*)));
    // num_rects becomes 1 only once the rectangle exists, so a failed allocation leaves a record
    // that claims none.
    if (sub.rects && (sub.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect))))) {
        sub.num_rects = 1;
        sub.rects[0]->type = SUBTITLE_ASS;
        sub.rects[0]->ass = av_strdup(line.c_str());
    }
    // From here the packet owns the record's allocations and frees them with itself.
    std::memcpy(pkt->data_storage(), &sub, sizeof sub);
    // Checked only after the copy: the throw then destroys the packet, which frees whatever was
    // allocated. Thrown earlier, it would leak a partly built record.
    if (sub.num_rects != 1 || !sub.rects[0]->ass)
        throw std::bad_alloc();
    f.pass_command(pkt);
}

// Without emulate_live, ticks follow each other as fast as the filter takes them.
void FakeSdiGenerator::wait_for_next_tick() {
    if (!_p.emulate_live)
        return;
    auto const now = std::chrono::steady_clock::now();
    if (now <= _target)
        std::this_thread::sleep_until(_target);
    else  // every tick of a machine that falls behind is late: once a second, with the count
        limited(log_generator, ERROR, "packet late for ",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - _target).count(), "ms");
    // Steps from the due time, not from now, so delays do not add up: a tick 100 ms late is
    // followed by ticks without sleep until the schedule is met again.
    _target += tick_length;
}

// The generator yields 0 to 2^32 - 1, so the result is at least 0 and below 1: a chance of 0 never
// strikes and a chance of 1 always does.
double FakeSdiGenerator::draw() {
    return static_cast<double>(_random()) / 4294967296.0;
}

// Runs on a pool thread with only a weak reference, so it does not keep the filter alive. Gone is
// the normal way out once the filter no longer exists; a disconnect simply returns from run().
void worker(boost::weak_ptr<FakeSDI> self, boost::intrusive_ptr<const command::Channel> channel) {
    try {
        FakeSdiGenerator generator(std::move(self), std::move(channel));
        generator.run();
    } catch (Gone const&) {
    }
}

}  // namespace zq::korvalis::tessaline
