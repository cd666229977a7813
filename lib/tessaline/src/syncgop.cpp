// SyncGop: groups a channel's packets into GOP slices from one common key frame time to the next.
#include "tessaline/syncgop.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string_view>

#include <boost/algorithm/string/join.hpp>

#include "tessaline/fatal.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_syncgop("syncgop");

using fullts_type = SyncGop::fullts_type;

// The tolerance between a cue's splice time and a slice boundary.
constexpr double cue_tolerance_s = 0.04;
// How far past its last packet the last slice of a channel ends.
fullts_type const final_extension(1, 25);

// A time for log lines: "num/den(seconds)".
std::string show(fullts_type t) {
    std::ostringstream os;
    os << t.numerator() << '/' << t.denominator() << '(' << boost::rational_cast<double>(t) << ')';
    return os.str();
}

template <class... Args>
[[noreturn]] void fatal(Args const&... args) {
    lg::log(log_syncgop, lg::ERROR, args...);
    exit_after_pause(2);
}

}  // namespace

// Nothing leaves before a GOP of every stream has arrived, seconds of media: woken for each
// packet, the worker would cost the job a thread wake-up per packet for nothing. It takes
// them in batches instead, which holds a slice back by one period at most.
SyncGop::SyncGop(bool cue_frame, std::vector<std::string> const& streams, SpliceHorizon horizon,
                 std::chrono::milliseconds first_slice_wait, Absence absence)
    : _first_slice_wait(first_slice_wait),
      _start_wait_over(first_slice_wait.count() <= 0),
      _cue_frame(cue_frame),
      _horizon(horizon),
      _absence(std::move(absence)) {
    for (auto const& name : streams)
        _streams[name] = true;
    take_in_batches(batch_period);
}

void SyncGop::handler(command::Channel const* channel) {
    if (_channel)
        return;
    _channel = channel;
    pass_command(channel);
}

void SyncGop::handler(command::DataStreamInfo const* si) {
    note_describer(*si);
    pass_command(si);
}

void SyncGop::handler(command::StreamInfo const* si) {
    note_describer(*si);
    bool const video = is_video(si);
    if (video)
        _keyframes[si->name()];
    bool const takes_part = video || is_audio(si);
    // A stream first described after slices left without it is missing from them for good
    // (an output that needs it leaves them out), which only naming it in the streams key
    // prevents: say so once, in words a user can act on.
    if (takes_part && _described.insert(si->name()).second && _slices_passed > 0 && !_streams.contains(si->name()))
        lg::log(log_syncgop, lg::WARNING, "stream ", si->name(), " was described after ", _slices_passed,
                _slices_passed == 1 ? " slice" : " slices",
                " had left without it: they lack it (a file job names its streams in the streams key)");
    _streams[si->name()] = takes_part;
    if (takes_part)
        _seen_at.try_emplace(si->name(), _absence.now());
    pass_command(si);
}

void SyncGop::note_describer(command::StreamInfo const& si) {
    std::string name = si.name();
    constexpr std::string_view companion = ".data";
    if (dynamic_cast<command::DataStreamInfo const*>(&si) && name.ends_with(companion))
        name.resize(name.size() - companion.size());
    _describers.insert(std::move(name));
}

// Each input is one module that describes its own streams (a copied source describes
// several, so its input may stand for others: they are then not waited for).
bool SyncGop::holds_first_slice() const {
    return !_start_wait_over && _slices_passed == 0 && _describers.size() < inputs();
}

void SyncGop::arm_start_wait() {
    if (std::exchange(_start_wait_armed, true))
        return;
    lg::log(log_syncgop, lg::NOTICE, "the first slice waits up to ", _first_slice_wait.count(), " ms for ",
            inputs() - _describers.size(), " of ", inputs(), " inputs to describe a stream");
    _start_timer.reset(
        weak_from_this(), [this] { schedule([this] { end_start_wait("its wait ran out"); }); },
        static_cast<int>(_first_slice_wait.count()));
}

void SyncGop::end_start_wait(char const* why) {
    if (std::exchange(_start_wait_over, true))
        return;
    _start_timer.cancel();
    if (_slices_passed == 0 && _describers.size() < inputs() && !_keyframe_dts.empty() && !_packet_queue.empty())
        lg::log(log_syncgop, lg::WARNING, "the first slice leaves (", why, ") while ", inputs() - _describers.size(),
                " of ", inputs(),
                " inputs described no stream (those described: ", boost::algorithm::join(_describers, ", "),
                "): a stream described later is missing from it");
    if (_streams.empty() && (_ended_in_start_wait || _held_stop))
        end_of_last_stream();
    else
        close_ready_slices();
}

void SyncGop::handler(command::TimeSync const* sync) {
    lg::log(log_syncgop, lg::NOTICE, *sync);
    pass_command(sync);
}

void SyncGop::handler(command::MediaPacket const* packet) {
    auto const stream = packet->stream();
    if (!stream) {
        lg::log(log_syncgop, lg::WARNING, "packet without a stream dropped: ", *packet);
        return;
    }
    fullts_type const t = get_dts(packet);
    bool const video = is_video(stream.get());
    if (auto const part = _streams.find(stream->name()); part != _streams.end() && part->second && watches_absence()) {
        auto const now = _absence.now();
        if (!note_arrival(stream->name(), video, packet->is_keyframe(), t, now))
            return;
        find_missing(now);
    }
    if (_cue_frame && video)
        if (auto const* d = dynamic_cast<command::Delegate const*>(packet); d && d->cue_keyframe())
            _cue_keyframe_dts.push_back(t);

    queue_packet(t, packet);
    if (_packet_queue.empty())
        return;
    if (video || is_audio(stream.get()))
        _last_dts_by_stream[stream->name()] = t;
    if (video && packet->is_keyframe()) {
        lg::log(log_syncgop, lg::VERBOSE, stream->name(), ": keyframe dts ", show(t));
        // A stream back from missing at a boundary the others made has nothing to match there.
        if (std::find(_keyframe_dts.begin(), _keyframe_dts.end(), t) == _keyframe_dts.end()) {
            _keyframes[stream->name()].insert(t);
            check_if_all_exist(t);
        }
        return;
    }
    close_ready_slices();
}

void SyncGop::queue_packet(fullts_type t, command::MediaPacket const* packet) {
    _packet_queue.emplace_back(t, packet);
    if (_packet_queue.size() > queue_limit && holds_first_slice())
        end_start_wait("the queue is full");
    if (_packet_queue.size() > queue_limit) {
        lg::log(log_syncgop, lg::ERROR, "packet queue too long, resetting... (", why_held(), ")");
        reset_queue();
    }
}

void SyncGop::reset_queue() {
    _packet_queue.clear();
    _keyframes.clear();
    _keyframe_dts.clear();
    _last_dts_by_stream.clear();
}

// Why no slice closed, for the reset's line: a channel without video, for one, can never
// be cut, and the reset alone would not say so.
std::string SyncGop::why_held() const {
    if (_keyframes.empty())
        return "no video key frame to cut at";
    if (_keyframe_dts.size() < 2)
        return "no two key frame times common to every video stream";
    std::vector<std::string> behind;
    for (auto const& [name, counts] : _streams)
        if (counts && !check_if_later(name, _keyframe_dts[1]))
            behind.push_back(name);
    std::sort(behind.begin(), behind.end());
    return "no packet past the slice's end from " + boost::algorithm::join(behind, ", ");
}

// Of the video streams that come: a missing one has no say in where slices start.
bool SyncGop::check_if_all_exist(fullts_type t) {
    bool any = false;
    for (auto const& [name, times] : _keyframes) {
        if (is_missing(name))
            continue;
        if (!times.contains(t))
            return false;
        any = true;
    }
    if (!any)
        return false;
    for (auto& [name, times] : _keyframes)
        times.erase(t);
    _keyframe_dts.push_back(t);
    return true;
}

bool SyncGop::check_if_all_later(fullts_type t) const {
    return std::all_of(_streams.begin(), _streams.end(), [&](auto const& entry) {
        return !entry.second || is_missing(entry.first) || check_if_later(entry.first, t);
    });
}

bool SyncGop::check_if_later(std::string const& name, fullts_type t) const {
    auto it = _last_dts_by_stream.find(name);
    return it != _last_dts_by_stream.end() && it->second > t;
}

// After a video stream left or went missing, key-frame times the others share may now be common.
void SyncGop::match_pending_keyframes() {
    auto const first =
        std::find_if(_keyframes.begin(), _keyframes.end(), [&](auto const& entry) { return !is_missing(entry.first); });
    if (first == _keyframes.end())
        return;
    auto const candidates = first->second;
    for (fullts_type t : candidates)
        if (_keyframe_dts.empty() || t > _keyframe_dts.back())
            check_if_all_exist(t);
}

void SyncGop::sort_queue() {
    std::stable_sort(_packet_queue.begin(), _packet_queue.end(), [](auto const& a, auto const& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return is_video(a.second->stream().get()) && !is_video(b.second->stream().get());
    });
}

void SyncGop::close_ready_slices() {
    if (video_missing())
        cut_without_video();
    if (_keyframe_dts.size() < 2 || !check_if_all_later(_keyframe_dts[1]))
        return;
    if (holds_first_slice()) {
        arm_start_wait();
        return;
    }
    sort_queue();
    while (_keyframe_dts.size() >= 2 && check_if_all_later(_keyframe_dts[1]))
        close_gop();
}

void SyncGop::close_final_slices() {
    if (_keyframe_dts.empty() || _packet_queue.empty())
        return;
    sort_queue();
    _keyframe_dts.push_back(_packet_queue.back().first + final_extension);
    while (_keyframe_dts.size() >= 2)
        close_gop();
    // The end appended above is no key frame: a channel that goes on starts afresh.
    _keyframe_dts.clear();
}

void SyncGop::close_gop() {
    fullts_type const k0 = _keyframe_dts[0];
    fullts_type const k1 = _keyframe_dts[1];
    lg::log(log_syncgop, lg::NOTICE, "Closing gop from ", show(k0), " to ", show(k1));

    boost::intrusive_ptr<command::GopSlice> slice(new command::GopSlice);
    auto const channel = _packet_queue.empty() ? nullptr : _packet_queue.front().second->stream()->channel();
    fullts_type const start = channel ? get_ts(channel->start_ts(), channel->tb()) : fullts_type(0);
    slice->_ts = k0 + start;
    slice->_duration = k1 - k0;

    decltype(_packet_queue) later;
    for (auto& entry : _packet_queue) {
        if (entry.first < k0)
            continue;
        if (entry.first < k1)
            slice->_packets.push_back(std::move(entry.second));
        else
            later.push_back(std::move(entry));
    }
    _packet_queue.swap(later);

    mark_missing(*slice, k1);
    // Slices cut at the sound while no video comes keep the length of the last GOP.
    if (!video_missing())
        _last_span = k1 - k0;

    match_cues(*slice, k0, k1);
    while (!_cues.empty() && _cues.begin()->first < k0) {
        _cues_map.erase(_cues.begin()->first);
        _cues.erase(_cues.begin());
    }
    _keyframe_dts.erase(_keyframe_dts.begin());

    if (slice->_packets.empty()) {
        lg::log(log_syncgop, lg::WARNING, "Empty GOP: no packets found from ", show(k0), " to ", show(k1));
        if (slice->_cut)
            _carried_cue = CueMatch{slice->_cue, slice->_out_of_network};
        return;
    }
    if (get_dts(slice->_packets.front()) != k0)
        fatal("first DTS in GopSlice is not ", show(k0));
    check_keyframes(*slice);
    apply_carried_cue(*slice);

    size_t unmatched = 0;
    for (auto const& [name, times] : _keyframes)
        unmatched += times.size();
    lg::log(log_syncgop, lg::VERBOSE, "packet_queue=", _packet_queue.size(), " keyframes=", unmatched,
            " keyframe_dts=", _keyframe_dts.size());
    ++_slices_passed;
    pass_command(slice);
}

void SyncGop::match_cues(command::GopSlice& slice, fullts_type k0, fullts_type k1) {
    for (auto it = _cues.begin(); it != _cues.end();) {
        auto const [c, out] = *it;
        bool matched;
        if (_cue_frame) {
            if (_cue_keyframe_dts.empty())
                break;
            fullts_type const marked = _cue_keyframe_dts.front();
            matched = marked == (out ? k0 : k1);
            if (matched)
                std::erase(_cue_keyframe_dts, marked);
        } else {
            matched = std::abs(boost::rational_cast<double>(c - (out ? k0 : k1))) < cue_tolerance_s;
        }
        if (!matched) {
            ++it;
            continue;
        }
        lg::log(log_syncgop, lg::INFO, "Cut GopSlice ", show(k0), " based on cue");
        slice._out_of_network = out;
        slice._cut = true;
        auto stored = _cues_map.find(c);
        slice._cue = stored == _cues_map.end() ? nullptr : stored->second;
        if (slice._cue)
            lg::log(log_syncgop, lg::INFO, "Setting gop cue ", *slice._cue);
        else
            lg::log(log_syncgop, lg::INFO, "Setting gop cue none: its message went with the other cue of ", show(c));
        if (stored != _cues_map.end())
            _cues_map.erase(stored);
        it = _cues.erase(it);
    }
}

// A cue matched to a slice without packets cuts the next slice that has none of its own.
void SyncGop::apply_carried_cue(command::GopSlice& slice) {
    if (!_carried_cue || slice._cut)
        return;
    slice._cut = true;
    slice._out_of_network = _carried_cue->out;
    slice._cue = _carried_cue->cue;
    _carried_cue.reset();
}

void SyncGop::check_keyframes(command::GopSlice const& slice) const {
    std::map<std::string, std::set<fullts_type>> by_stream;
    std::set<fullts_type> all;
    for (auto const& p : slice._packets) {
        auto const s = p->stream();
        if (!is_video(s.get()) || !p->is_keyframe())
            continue;
        fullts_type const t = get_dts(p);
        if (!by_stream[s->name()].insert(t).second)
            fatal("keyframe with DTS ", show(t), " already exists in stream ", s->name());
        all.insert(t);
    }
    if (all.empty())
        return;
    fullts_type const first = *all.begin();
    for (auto const& [name, times] : by_stream)
        if (!times.contains(first))
            fatal("first keyframe DTS ", show(first), " not found in stream ", name, ", GopSlice not synced");
    for (auto it = std::next(all.begin()); it != all.end(); ++it) {
        bool const common = std::all_of(by_stream.begin(), by_stream.end(),
                                        [&](auto const& entry) { return entry.second.contains(*it); });
        if (common) {
            lg::log(log_syncgop, lg::INFO, "keyframe DTS ", show(*it), " exists in all videostreams");
            fatal("something is wrong with GopSlice, aborting");
        }
    }
}

void SyncGop::handler(command::Cue const* cue) {
    lg::log(log_syncgop, lg::INFO, "Got cue ", *cue);
    auto const stream = cue->stream();
    if (!stream) {
        lg::log(log_syncgop, lg::WARNING, "cue without a stream dropped: ", *cue);
        return;
    }
    fullts_type const c = get_ts(cue->time(), stream->tb());
    if (!takes_cue(*cue, c))
        return;
    _cues.emplace(c, cue->out());
    if (_cues_map.contains(c))
        return;
    _cues_map.emplace(c, cue);
    lg::log(log_syncgop, lg::NOTICE, "Found cue: ", *cue, ", size: ", cue->buffer().size());
}

bool SyncGop::takes_cue(command::Cue const& cue, fullts_type c) const {
    if (_last_dts_by_stream.empty())
        return true;
    // The slowest stream that comes: a cue its encoder sends ahead of its own packets is never behind it.
    std::optional<fullts_type> slowest;
    for (auto const& [name, t] : _last_dts_by_stream)
        if (!is_missing(name))
            slowest = std::min(slowest.value_or(t), t);
    if (!slowest)
        return true;
    fullts_type const position = *slowest;
    auto const us = [](fullts_type t) {
        return static_cast<int64_t>(std::llround(boost::rational_cast<double>(t) * 1e6));
    };
    int64_t const time = us(c);
    int64_t const duration = tsconvert::to_us(cue.duration(), cue.stream()->tb());
    std::optional<int64_t> end;
    if (cue.out() && duration > 0)
        end = time + duration;
    auto const timing = splice_timing(time, end, us(position), _horizon);
    // A late in cue matches no slice and goes with the next one, as any cue that does.
    if (timing != SpliceTiming::beyond_horizon && (timing != SpliceTiming::over || !cue.out()))
        return true;
    lg::log(log_syncgop, lg::WARNING, "Cue ", cue, ": ", splice_refusal(timing, time, us(position), _horizon));
    return false;
}

void SyncGop::handler(command::EndOfStream const* eos) {
    auto const stream = eos->stream();
    if (!stream)
        return;
    _streams.erase(stream->name());
    _seen_at.erase(stream->name());
    _missing.erase(stream->name());
    _back_at.erase(stream->name());
    if (_streams.empty()) {
        // A branch yet to describe its stream is still to come (a file's sound).
        if (holds_first_slice()) {
            _ended_in_start_wait = true;
            arm_start_wait();
            return;
        }
        end_of_last_stream();
        return;
    }
    // An ended video stream no longer has a say in where slices start.
    if (_keyframes.erase(stream->name()) > 0)
        match_pending_keyframes();
    close_ready_slices();
}

void SyncGop::end_of_last_stream() {
    _ended_in_start_wait = false;
    if (!_keyframe_dts.empty() && !_packet_queue.empty()) {
        lg::log(log_syncgop, lg::INFO, "Close final GOP");
        close_final_slices();
        pass_command(new command::Stop(_channel));
        _stop_sent = true;
    }
    if (auto const stop = std::exchange(_held_stop, nullptr))
        end_channel(stop.get());
}

bool SyncGop::watches_absence() const {
    return !_absence.live_only || Filter::live_fed();
}

bool SyncGop::note_arrival(std::string const& name, bool video, bool key, fullts_type t, Clock::time_point now) {
    if (!_last_arrival || now - *_last_arrival >= quiet_after)
        _coming_since = now;
    _last_arrival = now;
    if (is_missing(name)) {
        if (video) {
            // Its packets before a key frame would start a slice with pictures that cannot
            // be decoded; its key frame starts a slice where the others have one too, or,
            // when no other video comes, where the slice open at the sound began before it.
            if (!key)
                return false;
            bool const boundary = std::find(_keyframe_dts.begin(), _keyframe_dts.end(), t) != _keyframe_dts.end();
            bool const starts_one = video_missing() && (_keyframe_dts.empty() || t > _keyframe_dts.front());
            if (!boundary && !starts_one)
                return false;
            // The boundaries cut at the sound from its time on give way to its key frame.
            if (!boundary)
                std::erase_if(_keyframe_dts, [&](fullts_type k) { return k >= t; });
        }
        rejoin(name, t, now);
    }
    _seen_at[name] = now;
    return true;
}

void SyncGop::rejoin(std::string const& name, fullts_type t, Clock::time_point now) {
    auto const it = _missing.find(name);
    lg::log(log_syncgop, lg::WARNING, "stream ", name, " is back after ",
            ext::seconds_text(std::chrono::duration<double>(now - it->second).count()),
            " s missing: slices carry it again");
    _missing.erase(it);
    _back_at[name] = t;
}

void SyncGop::find_missing(Clock::time_point now) {
    bool found = false;
    for (auto const& [name, seen] : _seen_at) {
        auto const part = _streams.find(name);
        if (is_missing(name) || part == _streams.end() || !part->second ||
            now - std::max(seen, _coming_since) < _absence.after)
            continue;
        _missing.emplace(name, seen);
        lg::log(log_syncgop, lg::WARNING, "stream ", name, " has delivered nothing for ",
                ext::seconds_text(std::chrono::duration<double>(now - seen).count()),
                " s while the others came: slices leave without it until it comes back");
        found = true;
    }
    if (!found)
        return;
    match_pending_keyframes();
    close_ready_slices();
}

// The missing streams the slice holds no packet of, and those back from missing that it
// ends before the return of.
void SyncGop::mark_missing(command::GopSlice& slice, fullts_type k1) {
    std::set<std::string> held;
    for (auto const& p : slice._packets)
        held.insert(p->stream()->name());
    for (auto const& [name, since] : _missing)
        if (!held.contains(name))
            slice._missing.push_back(name);
    for (auto it = _back_at.begin(); it != _back_at.end();) {
        if (it->second >= k1)
            slice._missing.push_back((it++)->first);
        else
            it = _back_at.erase(it);
    }
}

bool SyncGop::video_missing() const {
    return !_keyframes.empty() && std::all_of(_keyframes.begin(), _keyframes.end(),
                                              [&](auto const& entry) { return is_missing(entry.first); });
}

// Each boundary is the time of a sound packet, so that the slice starts with it as a
// slice starts with its key frame.
void SyncGop::cut_without_video() {
    if (_keyframe_dts.empty())
        return;
    fullts_type const span = _last_span.value_or(fullts_type(lone_sound_slice_s));
    for (;;) {
        fullts_type const from = _keyframe_dts.back() + span;
        std::optional<fullts_type> next;
        for (auto const& [t, p] : _packet_queue)
            if (t >= from && (!next || t < *next) && is_audio(p->stream().get()) && !is_missing(p->stream()->name()))
                next = t;
        if (!next || !check_if_all_later(*next))
            return;
        _keyframe_dts.push_back(*next);
    }
}

void SyncGop::handler(command::Stop const* stop) {
    if (inputs() > 1 && (!_streams.empty() || holds_first_slice())) {
        _held_stop = stop;
        return;
    }
    end_channel(stop);
}

void SyncGop::end_channel(command::Stop const* stop) {
    close_final_slices();
    // The channel's end goes on once, also when its streams left nothing pending.
    if (!_stop_sent)
        pass_command(new command::Stop(_channel ? _channel : stop->channel()));
    _stop_sent = false;
}

void SyncGop::handler(command::StopAll const* stop) {
    // What the first slice's wait still holds goes before the job ends.
    if (holds_first_slice() || _ended_in_start_wait)
        end_start_wait("the job ends");
    if (auto const held = std::exchange(_held_stop, nullptr))
        end_channel(held.get());
    Filter::handler(stop);
}

}  // namespace zq::korvalis::tessaline
