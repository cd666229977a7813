// TSNormalizer: turns wrapping 33-bit timestamps into one unwrapped timeline common to all streams.
#include "tessaline/tsnormalizer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "tessaline/fatal.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_tsnormalizer("tsnormalizer");

using namespace utility::logger;
using command::ts_type;
using tsconvert::rescale;

// True when a ticks of tb_a are more than b ticks of tb_b; wide enough for the
// difference of any two timestamps.
bool exceeds(__int128 a, command::timebase_type tb_a, __int128 b, command::timebase_type tb_b) {
    return a * tb_a.numerator() * tb_b.denominator() > b * tb_b.numerator() * tb_a.denominator();
}

// How far apart two timestamps of one time base are.
__int128 distance(ts_type a, ts_type b) {
    __int128 const d = static_cast<__int128>(a) - b;
    return d < 0 ? -d : d;
}

}  // namespace

TSNormalizer::TSNormalizer(ts_type max_jump, bool continue_on_jump, bool scte_remux, SpliceHorizon horizon)
    : _continue_on_jump(continue_on_jump), _scte_remux(scte_remux), _horizon(horizon) {
    if (max_jump > 0)
        _max_jump = rescale(max_jump, {1, 1}, tsconvert::mpeg_clock);
}

void TSNormalizer::handler(const command::StreamInfo* si) {
    log(log_tsnormalizer, NOTICE, "In stream ", *si);
    pass_command(si);
}

// The end of a stream or of the channel confirms what is held: nothing more will.
void TSNormalizer::default_handler(const MessageBase* m) {
    if (auto const* eos = dynamic_cast<command::EndOfStream const*>(m)) {
        if (auto const si = eos->stream())
            end_runs(si->name());
    } else if (dynamic_cast<command::Stop const*>(m)) {
        end_runs(std::nullopt);
    }
    pass_command(m);
}

void TSNormalizer::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    ts_type const dts = p->dts();
    if (dts == AV_NOPTS_VALUE) {
        pass_command(pkt);
        return;
    }
    auto si = p->stream();
    if (!is_audio_or_video(si.get())) {
        pass_nonav(pkt);
        return;
    }
    auto const name = si->name();
    auto it = _streams.find(name);
    Timeline& s = it != _streams.end() ? it->second : add_stream(name, si->tb(), dts, is_video(si.get()));
    if (it == _streams.end() && is_video(si.get()))
        set_vstream(name, si->tb());
    place(name, s, pkt);
    if (!_vstream_name.empty() && !_held_scte.empty())
        for (auto const& held : _held_scte.take())
            pass_scte(held);
}

TSNormalizer::Timeline& TSNormalizer::add_stream(std::string const& name, command::timebase_type tb, ts_type dts,
                                                 bool video) {
    Timeline s;
    s.tb = tb;
    s.reorders = video;
    s.last_in = dts;
    s.last_out = dts;
    return _streams.emplace(name, s).first->second;
}

void TSNormalizer::set_vstream(std::string const& name, command::timebase_type tb) {
    _vstream_name = name;
    _video_timebase = tb;
}

// The latest step between two packets on the stream's timeline: a stream that starts in
// damage may have lost what came between its first two packets.
void TSNormalizer::calculate_steps(Timeline& s, ts_type dts) {
    if (s.passed && dts > s.last_in && !exceeds(dts - s.last_in, s.tb, ahead_tolerance, tsconvert::mpeg_clock))
        s.step = static_cast<int32_t>(dts - s.last_in);
}

TSNormalizer::Step TSNormalizer::step_of(ts_type ts, ts_type last, command::timebase_type tb) const {
    auto const within = [&](__int128 d) {
        return !exceeds(d, tb, ahead_tolerance, tsconvert::mpeg_clock) &&
               !exceeds(-d, tb, back_tolerance, tsconvert::mpeg_clock);
    };
    __int128 const d = static_cast<__int128>(ts) - last;
    if (within(d))
        return Step::on_line;
    if (_max_jump) {
        __int128 turned = (d % period + period) % period;
        if (turned >= period / 2)
            turned -= period;
        if (within(turned))
            return Step::wrapped;
    }
    return is_jump(ts, last, tb) || steps_back(ts, last, tb) ? Step::jump : Step::moved;
}

bool TSNormalizer::paused_through(Timeline const& s, ts_type ts, std::chrono::steady_clock::duration pause) {
    __int128 const ahead = static_cast<__int128>(ts) - s.last_in;
    auto const pause_ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 90000>>>(pause);
    return ahead > 0 && !exceeds(ahead, s.tb, pause_ticks.count() + ahead_tolerance, tsconvert::mpeg_clock);
}

bool TSNormalizer::spans(Run const& run, command::timebase_type tb) {
    return !exceeds(confirm_span, tsconvert::mpeg_clock, static_cast<__int128>(run.last_in) - run.first_in, tb);
}

// A stream's first packets are held as well, until a confirm_span of them agree: a source
// that is damaged when the job starts must not fix the timeline on a stray packet.
void TSNormalizer::place(std::string const& name, Timeline& s, MediaPktPtr const& pkt) {
    ts_type const ts = pkt->dts();
    auto const now = std::chrono::steady_clock::now();
    auto const arrived = std::exchange(s.arrived, now);
    Run* const line = s.confirmed ? nullptr : &s.start;
    if (line && line->packets.empty()) {
        *line = Run{{pkt}, ts, ts};
        return;
    }
    ts_type const last_in = line ? line->last_in : s.last_in;
    Step const step = step_of(ts, last_in, s.tb);
    // A packet near both the timeline and the run goes on with the nearer: the packets of
    // a step back of less than two tolerances come within the tolerance of the timeline
    // before they span a confirm_span.
    bool const goes_on_run = !s.run.packets.empty() && step_of(ts, s.run.last_in, s.tb) == Step::on_line &&
                             distance(ts, s.run.last_in) < distance(ts, last_in);
    if ((step == Step::on_line || step == Step::wrapped) && !goes_on_run) {
        if (line) {
            line->packets.push_back(pkt);
            line->last_in = ts;
            drop_run(name, s);
            if (spans(*line, s.tb))
                confirm_start(name, s);
            return;
        }
        ts_type const last_out = s.last_out;
        auto const out = normalize(name, s, ts, step == Step::wrapped, pkt->is_keyframe());
        if (!s.run.packets.empty())
            repair_run(name, s, last_in, last_out, out.value_or(s.last_out));
        if (out)
            emit(name, s, pkt, *out);
        return;
    }
    if (!line && s.run.packets.empty() && arrived && paused_through(s, ts, now - *arrived)) {
        if (auto const out = normalize(name, s, ts, step == Step::jump, pkt->is_keyframe()))
            emit(name, s, pkt, *out);
        return;
    }
    if (!goes_on_run)
        drop_run(name, s);
    if (s.run.packets.empty())
        s.run.first_in = ts;
    s.run.packets.push_back(pkt);
    s.run.last_in = ts;
    if (spans(s.run, s.tb)) {
        if (line) {
            // The packets held first were the stray ones.
            std::swap(s.start, s.run);
            drop_run(name, s);
            confirm_start(name, s);
        } else {
            follow_run(name, s);
        }
    } else if (s.run.packets.size() > run_limit) {
        drop_run(name, s);
    }
}

void TSNormalizer::confirm_start(std::string const& name, Timeline& s) {
    Run start = std::exchange(s.start, {});
    s.confirmed = true;
    if (start.packets.empty())
        return;
    s.last_in = start.first_in;
    s.last_out = start.first_in;
    release(name, s, start.packets, false);
}

void TSNormalizer::follow_run(std::string const& name, Timeline& s) {
    Run run = std::exchange(s.run, {});
    // A step ahead within the jump threshold is a pause of a source whose clock ran on:
    // the timeline keeps it. A stream that took the programme's shift before its own jump
    // came, and lands with it beside the pictures, is in step already: its own shift added
    // would move it a whole jump away from them.
    bool const jump = step_of(run.first_in, s.last_in, s.tb) == Step::jump;
    bool const taken = std::exchange(s.adopted, false) && jump && beside_video(s, run.last_in + s.leap);
    if (taken)
        log(log_tsnormalizer, INFO, "Timestamp jump in stream ", name, " already taken at the forced sync");
    release(name, s, run.packets, jump && !taken);
}

bool TSNormalizer::beside_video(Timeline const& s, ts_type out) const {
    auto const at = _streams.find(_vstream_name);
    if (at == _streams.end() || &at->second == &s || !at->second.passed)
        return false;
    return step_of(rescale(out, s.tb, _video_timebase), at->second.last_out, _video_timebase) == Step::on_line;
}

void TSNormalizer::release(std::string const& name, Timeline& s, std::vector<MediaPktPtr> const& packets, bool jump) {
    for (auto const& pkt : packets) {
        ts_type const ts = pkt->dts();
        bool const wrapped = s.passed && step_of(ts, s.last_in, s.tb) == Step::wrapped;
        if (auto const out = normalize(name, s, ts, std::exchange(jump, false) || wrapped, pkt->is_keyframe()))
            emit(name, s, pkt, *out);
    }
}

// Spread evenly between the outputs around them: what a run of stray times replaced.
void TSNormalizer::repair_run(std::string const& name, Timeline& s, ts_type last_in, ts_type last_out, ts_type out) {
    Run run = std::exchange(s.run, {});
    auto const k = static_cast<ts_type>(run.packets.size());
    if (out - last_out <= k) {
        s.run = std::move(run);
        drop_run(name, s);
        return;
    }
    limited(log_tsnormalizer, WARNING, this->name(), ": ", name, ": ", k, k == 1 ? " packet" : " packets",
            " off the timeline (dts ", run.first_in, " after ", last_in, ") put back on it");
    for (ts_type i = 0; i < k; ++i)
        emit(name, s, run.packets[static_cast<size_t>(i)], last_out + (out - last_out) * (i + 1) / (k + 1));
}

void TSNormalizer::drop_run(std::string const& name, Timeline& s) {
    Run run = std::exchange(s.run, {});
    if (run.packets.empty())
        return;
    limited(log_tsnormalizer, WARNING, this->name(), ": ", name, ": ", run.packets.size(),
            run.packets.size() == 1 ? " packet" : " packets", " off the timeline (dts ", run.first_in, ") dropped");
}

void TSNormalizer::end_runs(std::optional<std::string> const& stream) {
    for (auto& [name, s] : _streams) {
        if (stream && name != *stream)
            continue;
        if (!s.confirmed)
            confirm_start(name, s);
        if (!s.run.packets.empty())
            follow_run(name, s);
    }
}

void TSNormalizer::emit(std::string const& name, Timeline const& s, MediaPktPtr const& pkt, ts_type out) {
    log(log_tsnormalizer, DEBUG, "Stream ", name, ", in dts: ", pkt->dts(), ", out_dts: ", out);
    // A presentation time before the decoding time, or far after it, is a damaged header.
    std::optional<command::ts_offset_type> pts_offset;
    if (auto const offset = pkt->pts_offset();
        offset < 0 || exceeds(offset, s.tb, back_tolerance, tsconvert::mpeg_clock)) {
        limited(log_tsnormalizer, WARNING, this->name(), ": ", name, ": presentation time ", offset,
                " from the decoding time ", pkt->dts(), ", put on it");
        pts_offset = 0;
    }
    pass_command(new NormalizedPacket(pkt, out - pkt->dts(), pts_offset));
}

std::optional<ts_type> TSNormalizer::normalize(std::string const& name, Timeline& s, ts_type ts, bool jump, bool key) {
    calculate_steps(s, ts);
    ts_type const out = _continue_on_jump ? absorb_jump(name, s, ts, jump, key) : unwrap(name, s, ts, jump);
    bool const repeated = s.passed && out == s.last_out;
    s.last_out = out;
    s.last_in = ts;
    s.passed = true;
    if (repeated)
        return std::nullopt;
    return out;
}

// Strict mode: a jump must be a wrap of the 33-bit clock, forward or back; each wrap
// moves the stream by one whole period.
ts_type TSNormalizer::unwrap(std::string const& name, Timeline& s, ts_type ts, bool jump) {
    if (jump) {
        ts_type const expected = ts % period + s.cycles * period;
        if (static_cast<double>(s.last_out - expected) > wrap_threshold) {
            log(log_tsnormalizer, INFO, "Detected overflow in stream ", name, ", last_in_ts: ", s.last_in,
                ", last_out_ts: ", s.last_out, ", current_ts: ", ts);
            ++s.cycles;
        } else if (static_cast<double>(expected - s.last_out) > wrap_threshold) {
            --s.cycles;
        } else {
            log(log_tsnormalizer, ERROR, "Detected timestamp jump, aborting");
            exit_after_pause(2);
        }
    }
    return ts + s.cycles * period;
}

// Continue mode: a jump makes the stream continue one step after its previous output.
// Until every stream has jumped (or the timer gives up waiting) each stream keeps its
// own shift; then all take the largest shift of those that jumped.
ts_type TSNormalizer::absorb_jump(std::string const& name, Timeline& s, ts_type ts, bool jump, bool key) {
    s.adopted = false;
    if (s.pending_leap && (key || jump))
        s.leap = *std::exchange(s.pending_leap, std::nullopt);
    if (jump) {
        s.leap += s.last_in - ts + s.step.value_or(0);
        _global_leap = s.leap;
        _global_leap_tb = s.tb;
        s.detect_leap = true;
        log(log_tsnormalizer, INFO, "Detected timestamp jump in stream ", name, ", shift = ", s.leap,
            ", last_in_ts: ", s.last_in, ", last_out_ts: ", s.last_out, ", current_ts: ", ts);
    }
    auto const jumped = static_cast<size_t>(
        std::count_if(_streams.begin(), _streams.end(), [](auto const& e) { return e.second.detect_leap; }));
    if (jumped == _streams.size()) {
        _sync_on_timer = false;
        _guard.cancel();
        make_leaps_common(&s);
        return ts + s.leap;
    }
    if (jumped == 0)
        return ts + (s.pending_leap ? s.leap : global_leap(s.tb));
    if (!_sync_on_timer) {
        _sync_on_timer = true;
        arm_sync_timer();
    }
    return ts + s.leap;
}

void TSNormalizer::arm_sync_timer() {
    boost::weak_ptr<Filter> weak = self<Filter>();
    uint64_t const round = ++_sync_round;
    _guard.reset(
        weak, [this, round] { schedule([this, round] { sync_shifts(round); }); }, sync_delay_ms);
}

void TSNormalizer::sync_shifts(uint64_t round) {
    if (!_sync_on_timer || round != _sync_round)
        return;
    _sync_on_timer = false;
    log(log_tsnormalizer, INFO, "Timestamp jump forcibly synced");
    make_leaps_common();
}

// The streams of a source end apart (a transport stream interleaves them loosely), so
// their shifts differ: under a smaller shift than its own, a stream would go back and
// lose what overlaps, while under a larger one it only leaves a gap. A video stream that
// already went on under its own shift takes the larger one at its next key frame: moved
// in the middle of a group of pictures, its B-pictures would come out of step with the
// pictures they are shown between, two pictures within a frame's time.
void TSNormalizer::make_leaps_common(Timeline const* current) {
    for (auto const& [name, s] : _streams)
        if (s.detect_leap && exceeds(s.leap, s.tb, _global_leap, _global_leap_tb)) {
            _global_leap = s.leap;
            _global_leap_tb = s.tb;
        }
    for (auto& [name, s] : _streams) {
        ts_type const leap = global_leap(s.tb);
        s.adopted = !s.detect_leap && leap != s.leap;
        s.detect_leap = false;
        s.pending_leap.reset();
        if (s.reorders && &s != current && s.passed && leap != s.leap)
            s.pending_leap = leap;
        else
            s.leap = leap;
    }
}

ts_type TSNormalizer::global_leap(command::timebase_type tb) const {
    return tb == _global_leap_tb ? _global_leap : rescale(_global_leap, _global_leap_tb, tb);
}

bool TSNormalizer::is_jump(ts_type a, ts_type b, command::timebase_type tb) const {
    if (!_max_jump)
        return false;
    __int128 const diff = static_cast<__int128>(a) - b;
    return exceeds(diff < 0 ? -diff : diff, tb, *_max_jump, tsconvert::mpeg_clock);
}

bool TSNormalizer::steps_back(ts_type ts, ts_type last, command::timebase_type tb) const {
    return _continue_on_jump && _max_jump &&
           exceeds(static_cast<__int128>(last) - ts, tb, back_tolerance, tsconvert::mpeg_clock);
}

ts_type TSNormalizer::video_offset() const {
    return _continue_on_jump ? global_leap(_video_timebase) : video().cycles * period;
}

ts_type TSNormalizer::normalize_sub(ts_type ts, command::timebase_type tb) const {
    ts_type const v = video().last_out;
    ts_type const out = ts + rescale(video_offset(), _video_timebase, tb);
    if (!is_jump(v, rescale(out, tb, _video_timebase), _video_timebase))
        return out;
    return rescale(v, _video_timebase, tb);
}

// The cue packet is shifted like the video, in 90 kHz.
ts_type TSNormalizer::normalize_carrier(ts_type ts) const {
    ts_type const v = video().last_out;
    ts_type const out = ts + rescale(video_offset(), _video_timebase, tsconvert::mpeg_clock);
    if (!is_jump(v, rescale(out, tsconvert::mpeg_clock, _video_timebase), _video_timebase))
        return out;
    return rescale(v, _video_timebase, tsconvert::mpeg_clock);
}

void TSNormalizer::pass_nonav(MediaPktPtr const& pkt) {
    auto si = pkt->stream();
    if (scte35::is_scte35_stream(si.get())) {
        if (_vstream_name.empty())
            return hold_scte(pkt);
        pass_scte(pkt);
        return;
    }
    if (_vstream_name.empty())
        return;
    if (dynamic_cast<command::SubtitleStreamInfo const*>(si.get())) {
        ts_type const dts = pkt->dts();
        ts_type const out = normalize_sub(dts, si->tb());
        log(log_tsnormalizer, DEBUG, "In subtitle dts: ", dts, " out subtitle dts: ", out);
        pass_command(new NormalizedPacket(pkt, out - dts));
        return;
    }
    pass_command(pkt);
}

// Cues that a source sends before its first video packet have no timeline yet; a source
// that sends more than HeldMessages' capacity of them sends no video at all.
void TSNormalizer::hold_scte(MediaPktPtr const& pkt) {
    if (auto const dropped = _held_scte.hold(pkt))
        log(log_tsnormalizer, WARNING, _held_scte.capacity,
            " SCTE-35 packets held before the first video packet, the earliest dropped: ", *dropped);
}

bool TSNormalizer::takes_splice(scte_35::SpliceInfoSection const& s, ts_type pts) const {
    ts_type const v = video().last_out;
    int64_t const position = tsconvert::to_us(v, _video_timebase);
    int64_t const time = tsconvert::to_us(pts, tsconvert::mpeg_clock);
    std::optional<int64_t> end;
    bool out = false;
    if (s.splice_command_type() == scte_35::SPLICE_INSERT) {
        auto const& insert = s.splice_insert();
        out = insert.out_of_network_indicator();
        if (out && insert.duration_flag())
            end =
                tsconvert::to_us(pts + static_cast<ts_type>(insert.break_duration().duration()), tsconvert::mpeg_clock);
    }
    auto const timing = splice_timing(time, end, position, _horizon);
    // A late return may still end a break that the modules behind are in: they judge it.
    if (timing == SpliceTiming::beyond_horizon || (timing == SpliceTiming::over && out)) {
        log(log_tsnormalizer, WARNING, "SCTE-35 ", scte_35::command_type(s.splice_command_type()), " at ", pts, ": ",
            splice_refusal(timing, time, position, _horizon));
        return false;
    }
    return true;
}

void TSNormalizer::pass_scte(MediaPktPtr const& pkt) {
    auto read = scte35::read_section(pkt->data());
    if (read.error) {
        log(log_tsnormalizer, WARNING, "SCTE decode: ", *read.error);
        return;
    }
    auto& s = read.section;
    ts_type const dts = pkt->dts();
    auto const type = s.splice_command_type();
    bool const timed =
        type == scte_35::TIME_SIGNAL || (type == scte_35::SPLICE_INSERT && s.splice_insert().program_splice_flag() &&
                                         !s.splice_insert().splice_immediate_flag());
    ts_type const carrier = normalize_carrier(dts);
    if (!timed) {
        log(log_tsnormalizer, NOTICE, scte_35::command_type(type), " pkt dts: in: ", dts, ", out: ", carrier);
        pass_command(scte35::section_packet(pkt->stream(), s, carrier, false));
        return;
    }
    char const* const command = type == scte_35::SPLICE_INSERT ? "splice_insert" : "time_signal";
    auto const pts0 = static_cast<ts_type>(scte35::splice_time(s));
    // The splice keeps its lead on its packet, read on the nearer turn of the 33-bit clock.
    ts_type lead = (pts0 - dts) % period;
    if (lead >= period / 2)
        lead -= period;
    else if (lead < -period / 2)
        lead += period;
    ts_type const pts = carrier + lead;
    std::optional<std::string> encode_error;
    try {
        s.set_pts(static_cast<uint64_t>(pts));
    } catch (std::exception const& e) {
        encode_error = e.what();
    }
    log(log_tsnormalizer, NOTICE, "In ", command, " scte pts: ", pts0, ", out ", command,
        " scte pts: ", scte35::splice_time(s));
    if (pts0 == _last_in_scte)
        return;
    _last_in_scte = pts0;
    if (encode_error) {
        log(log_tsnormalizer, WARNING, "SCTE-35 encoding error: ", *encode_error);
        return;
    }
    if (!takes_splice(s, pts))
        return;
    ts_type const out = _scte_remux ? carrier : pts;
    log(log_tsnormalizer, VERBOSE, "Scte pkt dts: in: ", dts, ", out: ", out);
    pass_command(scte35::section_packet(pkt->stream(), s, out, false));
}

}  // namespace zq::korvalis::tessaline
