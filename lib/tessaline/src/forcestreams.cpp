// ForceStreams: keeps a channel's audio in step with its video by a shift that delays the lagging side.
#include "tessaline/forcestreams.hpp"

#include <charconv>
#include <cmath>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/repeatpkt.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Keeps audio and video together in one of two ways. Switched on, packets with a dts wait in
// shared queues that decide when they leave. Switched off, packets pass straight through while a
// helper thread, woken by the first of them, measures the usual audio-to-video difference; after
// that, audio packets are checked against it and a lasting drift moves the shift. A positive shift
// delays video, a negative one audio. _time_guard covers what the handlers share with that thread,
// and HTTP requests can flip the switch or set the shift.
utility::logger::category log_forcestreams("force");
using namespace utility::logger;

// 180000 ticks of 1/90000 make 2.0 seconds; converting to double first keeps the fraction and
// avoids integer overflow.
double seconds(command::ts_type ts, command::timebase_type tb) {
    return static_cast<double>(ts) * tb.numerator() / tb.denominator();
}

// "Thu Mar  7 14:07:09 2024 [1709820429]"
std::string time_text(std::time_t t) {
    char buf[64] = {};
    ctime_r(&t, buf);
    std::string text(buf);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text + " [" + std::to_string(t) + "]";
}

// A correction of more than a day is no correction.
constexpr float max_shift_s = 86400;

std::string shortest(float f) {
    char buf[32];
    // Without a precision, to_chars writes the fewest digits that read back as the same float, so
    // 0.1f gives "0.1". It adds no terminator, hence the end pointer.
    auto const end = std::to_chars(buf, buf + sizeof buf, f).ptr;
    return {buf, end};
}

}  // namespace

// The thread may run before the constructor returns, so the members start_sync() uses must be
// initialised before _start_thread, which their declaration order decides.
ForceStreams::ForceStreams(bool on, std::chrono::milliseconds settle)
    : _is_on(on), _settle(settle), _start_thread([this] { start_sync(); }) {}

ForceStreams::~ForceStreams() {
    {
        // Setting the flag under the lock keeps the thread from testing it, missing the
        // notification and then sleeping on while join() waits.
        std::lock_guard lock(_time_guard);
        _stopping = true;
    }
    _time_cv.notify_all();
    _start_thread.join();
}

void ForceStreams::handler(const command::StreamInfo* si) {
    follow_switch();
    std::string const n = si->name();
    if ((is_video(*si) || is_audio(*si))) {
        // A repeated stream info must not reset the recorded dts or change the main video, so only
        // the first one under a name is registered.
        bool const fresh = !_stream_queues.has_stream(n);
        _stream_queues.add_stream(n);
        if (fresh) {
            std::lock_guard lock(_time_guard);
            // A dts of 0 means nothing usable has been seen yet; measure() waits until it is
            // positive.
            _start_info[n] = {0, si->tb()};
            if (auto const* v = video_of(si)) {
                // With several video streams, the one announced last becomes the main one and sets
                // the frame rate.
                _vstream = n;
                _fps = v->fps();
                log(log_forcestreams, INFO, "ForceStreams ", n, " fps ", boost::rational_cast<float>(_fps));
            } else if (auto const* a = audio_of(si)) {
                _samplerates[n] = a->freq();
                log(log_forcestreams, INFO, "ForceStreams ", n, " framerate ", a->freq());
            }
        }
    }
    pass_command(si);
}

void ForceStreams::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    auto const si = p->stream();
    if (!si) {
        pass_command(pkt);
        return;
    }
    follow_switch();
    if (_is_on) {
        if ((is_video(*si) || is_audio(*si)) && p->dts() != AV_NOPTS_VALUE) {
            // Tells follow_switch() that there may be packets to let out once the mode is switched
            // off.
            _holding = true;
            _stream_queues.push(pkt);
            process_queues();
        } else {
            pass_command(pkt);
        }
        return;
    }
    pass_through(pkt, *si);
}

void ForceStreams::pass_through(MediaPktPtr const& pkt, command::StreamInfo const& si) {
    // The thread sets _start_time when it wakes, so later packets skip the lock and the
    // notification.
    if (_start_time == 0) {
        {
            std::lock_guard lock(_time_guard);
            _ready = true;
        }
        _time_cv.notify_one();
    }
    command::ts_type const dts = pkt->dts();
    bool const has_dts = dts != AV_NOPTS_VALUE;
    if (!started()) {
        if (has_dts) {
            std::lock_guard lock(_time_guard);
            // Overwritten by each packet until the measurement is made, so measure() compares the
            // latest dts of every stream rather than the first.
            _start_info[si.name()] = {dts, si.tb()};
        }
        if (is_video(si) && has_dts && dts > 0)
            _last_video_ts = seconds(dts, si.tb());
        pass_command(pkt);
        return;
    }
    bool const video = is_video(si);
    // Only the outgoing packet is shifted. The times recorded below stay those of the input,
    // because follow_drift() accounts for the shift itself.
    MediaPktPtr out = has_dts ? shifted(pkt, video) : pkt;
    if (has_dts && video)
        _last_video_ts = seconds(dts, si.tb());
    else if (has_dts && is_audio(si))
        follow_drift(si, static_cast<float>(seconds(dts, si.tb())));
    pass_command(out);
}

// A coded packet of the delayed side leaves later by the shift, counted in its own
// time base.
MediaPktPtr ForceStreams::shifted(MediaPktPtr const& pkt, bool video) const {
    float const shift = _shift_value;
    // The sign picks the side: 0.2 delays video by 0.2 s, -0.2 delays audio, and the other side is
    // left alone.
    bool const delayed = video ? shift > 0 : (shift < 0 && is_audio(*pkt->stream()));
    if (!delayed || !dynamic_cast<AVMediaPkt const*>(pkt.get()))
        return pkt;
    auto const tb = pkt->stream()->tb();
    // A shift of -0.1 s in a 1/48000 time base becomes 4800 ticks, always added, since either side
    // is only ever delayed.
    auto const ticks = static_cast<command::ts_type>(
        std::llround(std::fabs(static_cast<double>(shift)) * tb.denominator() / tb.numerator()));
    command::ts_type const dts = pkt->dts() + ticks;
    if (video)
        log(log_forcestreams, DEBUG, "Video dts/pts shifted on ", ticks, ", dts: ", pkt->dts(), ", ", dts);
    else
        log(log_forcestreams, DEBUG, "Audio dts/pts shifted on ", ticks, ", dts: ", pkt->dts(), ", ", dts);
    return new RepeatPkt(pkt, dts, pkt->pts_offset());
}

void ForceStreams::follow_drift(command::StreamInfo const& si, float t) {
    float const shift = _shift_value;
    // What remains after the usual difference and the present shift: audio at 12.5 s, video at
    // 12.0 s, _diff 0.2 and shift 0.1 leave 0.2 s.
    float const drift = t - static_cast<float>(_last_video_ts) - _diff - shift;
    log(log_forcestreams, DEBUG, "Current ", si.name(), " diff: ", drift);
    if (std::fabs(drift) > limit) {
        int const count = ++_limit_count;
        if (count % 100 == 0)
            log(log_forcestreams, NOTICE, "Stream ", si.name(), " diff: ", drift, ", count: ", count);
    }
    // Strays add up over all audio streams and a packet within the limit does not clear them, so
    // the shift moves once more than max_limit have gathered.
    if (_limit_count <= max_limit)
        return;
    _limit_count = 0;
    // Audio behind lowers the shift by 0.1 s. Audio ahead raises it by one frame, 0.04 s at 25
    // fps; the test for a positive rate also avoids dividing by a zero rational, which throws.
    float step = -0.1f;
    if (drift > 0) {
        std::lock_guard lock(_time_guard);
        // One frame of the main video; without a known frame rate the same 0.1 s.
        step = _fps > 0 ? boost::rational_cast<float>(1 / _fps) : 0.1f;
    }
    _shift_value = shift + step;
    log(log_forcestreams, INFO, "Increase pts_shift value to ", _shift_value.load(), " seconds");
}

// Runs on _start_thread. The lock is given up only inside the waits, which is when the handlers
// can record their dts values.
void ForceStreams::start_sync() {
    std::unique_lock lock(_time_guard);
    _time_cv.wait(lock, [&] { return _ready || _stopping; });
    if (_stopping)
        return;
    _start_time = std::time(nullptr);
    log(log_forcestreams, INFO, "ForceStreams start time ", time_text(_start_time));
    // True only when stopping; running out the settle time is the normal way on to the
    // measurement.
    if (_time_cv.wait_for(lock, _settle, [&] { return _stopping; }))
        return;
    while (!measure())
        if (_time_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return _stopping; }))
            return;
}

// With _time_guard held: fixes the start difference once every stream has a positive
// dts; false while one has not.
bool ForceStreams::measure() {
    // One announced stream without a positive dts holds up the measurement, and packets pass
    // unshifted until it has one.
    for (auto const& [name, info] : _start_info)
        if (info.dts <= 0)
            return false;
    log(log_forcestreams, INFO, "ForceStreams sync time ", time_text(std::time(nullptr)));
    auto const main = _start_info.find(_vstream);
    // Without a main video the reference is 0, so the differences are the audio times themselves.
    double const video_start = main == _start_info.end() ? 0 : seconds(main->second.dts, main->second.tb);
    float sum = 0;
    int count = 0;
    for (auto const& [name, info] : _start_info) {
        // Only audio streams have an entry in _samplerates, so the lookup also tells audio from
        // video.
        if (auto const rate = _samplerates.find(name); rate != _samplerates.end()) {
            log(log_forcestreams, NOTICE, "Started audio ", name, ", q.second=", info.dts,
                ", samplerate=", rate->second, ", start_info=", main == _start_info.end() ? 0 : main->second.dts);
            // Audio at 96000 in 1/48000 is 2.0 s and video at 162000 in 1/90000 is 1.8 s: a
            // difference of 0.2 s. _diff is the mean over the audio streams.
            auto const diff = static_cast<float>(seconds(info.dts, info.tb) - video_start);
            log(log_forcestreams, INFO, "ForceStreams ", name, " start dts: ", info.dts, ", start diff: ", diff);
            sum += diff;
            ++count;
        } else {
            log(log_forcestreams, NOTICE, "Started video ", name, ", q.second=", info.dts,
                ", start_info=", main == _start_info.end() ? 0 : main->second.dts,
                ", fps=", boost::rational_cast<float>(_fps));
            log(log_forcestreams, INFO, name == _vstream ? "ForceStreams main video " : "ForceStreams video ", name,
                " start dts ", info.dts);
        }
    }
    // Without audio there is nothing to correct: 0/0 makes a drift that never counts.
    _diff = count ? sum / static_cast<float>(count) : std::nanf("");
    // Stored after _diff with release order, so a thread that sees it through an acquire load sees
    // the finished _diff too.
    _started.store(true, std::memory_order_release);
    log(log_forcestreams, INFO, "start diff value: [", sum, "/", count, "] ", _diff);
    return true;
}

void ForceStreams::process_queues() {
    auto const emit = [this](MediaPktPtr const& p) { pass_command(p); };
    // The regular release goes first, so trim() forces out early only what would still be held
    // beyond the byte budget.
    _stream_queues.release(emit);
    if (auto const n = _stream_queues.trim(StreamsQueue::budget_factor * queue_bytes(), emit))
        log(log_forcestreams, WARNING, name(), ": queues over budget, ", n, " packets released ahead of their window");
}

void ForceStreams::dump_queues() {
    _holding = false;
    _stream_queues.dump([this](MediaPktPtr const& p) { pass_command(p); });
}

// Switched off, what is held leaves before anything that comes after the switch.
void ForceStreams::follow_switch() {
    if (_holding && !_is_on)
        dump_queues();
}

void ForceStreams::handler(const command::EndOfStream* eos) {
    follow_switch();
    // When the queues report that this end calls for it, everything held leaves first, so no held
    // packet follows the end message.
    if (auto const si = eos->stream(); _stream_queues.stream_ended(si ? si->name() : std::string()))
        dump_queues();
    pass_command(eos);
}

void ForceStreams::default_handler(const MessageBase* m) {
    // Other messages are not queued, so while the mode is on they may overtake held packets.
    follow_switch();
    pass_command(m);
}

// The held packets leave on the filter's own thread, which may be waiting to pass one
// on: the event loop only switches.
void ForceStreams::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->path_size() == 4 && srv->path_element(2) == "shift")
        return shift_request(srv);
    // Only a real change from on to off schedules the drain, which is needed when no further
    // message arrives. If a handler drains first, the scheduled call finds _holding false.
    bool const served = window_state_command(srv, _is_on, [this] {
        if (_is_on.exchange(false))
            schedule([this] { follow_switch(); });
    });
    if (!served)
        Filter::on_http(srv);
}

// "shift/get" reports the correction and the count of straying audio packets; "shift/<s>"
// sets the correction to s seconds and answers it in frames of the main video.
void ForceStreams::shift_request(const boost::shared_ptr<utility::http::Server>& srv) {
    std::string const value = srv->path_element(3);
    if (value == "get")
        return http_answer(srv, 200, "OK",
                           "Current pts shift is " + shortest(_shift_value) + "/" + std::to_string(_limit_count));
    auto const read = utility::http::whole_number(value, -max_shift_s, max_shift_s);
    if (!read)
        return http_answer(srv, 400, "Bad Request", "the shift must be whole seconds within 86400 either way\n");
    float const seconds = *read;
    // Replaces whatever correction had built up; follow_drift() goes on from this value.
    _shift_value = seconds;
    command::rational_type fps;
    {
        // The packet thread may be writing _fps, and a rational is two numbers that must be read
        // together.
        std::lock_guard lock(_time_guard);
        fps = _fps;
    }
    // 2 seconds at 25 fps are answered as 50, -2 seconds as -50; fractions of a frame are cut off.
    auto const frames = static_cast<long long>(seconds * boost::rational_cast<float>(fps));
    log(log_forcestreams, INFO, "Set pts shift to ", frames);
    http_answer(srv, 200, "OK", "Set pts shift to " + std::to_string(frames));
}

}  // namespace zq::korvalis::tessaline
