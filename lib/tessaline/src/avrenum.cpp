// AVRenum: re-issues every stream and renumbers its packets and cues onto one wall-clock timeline.
#include "tessaline/avrenum.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Puts the streams of an input onto one output timeline by subtracting an offset kept for each
// stream. The first audio or video packet fixes the base from the wall clock, and streams that
// join later derive their offsets from it; cues and SCTE-35 packets that come earlier are held
// until then. Audio and video packets are first judged for jumps, by place where arrival times
// tell something and by place_file otherwise, and then leave through pass_timed. Between packets a
// stream keeps to one rule: its last input time equals its last output time plus its offset.
utility::logger::category log_avrenum("avrenum");
using namespace utility::logger;
using command::ts_type;
using StreamPtr = boost::intrusive_ptr<command::StreamInfo const>;
using ChannelPtr = boost::intrusive_ptr<command::Channel const>;
using tsconvert::rescale;

std::string base64(std::vector<unsigned char> const& bytes) {
    return ext::base64::encode(bytes.data(), bytes.size());
}

std::string extradata_of(command::StreamInfo const& s) {
    auto [data, size] = s.extradata();
    // The length is passed along because the bytes are binary and may contain zeros.
    return std::string(data, size);
}

// The same description under a new name and on the given channel; null for a kind that
// is not re-issued.
StreamPtr reissue(command::StreamInfo const* s, ChannelPtr const& channel, std::string const& name) {
    // The kinds are tried in turn, and the new description takes over the codec parameters for all
    // but data streams. SCTE-35 gets a description built by its own helper, which can change the
    // time base; reissued_time makes up for that.
    if (auto const* v = video_of(s))
        return new command::VideoStreamInfoImpl(channel, name, v->codec(), v->bitrate(), v->tb(), extradata_of(*v),
                                                v->width(), v->height(), v->fps(), v->aspect(), v->pix_fmt(),
                                                v->metadata(), v->av_params(), v->hw_frames_ctx());
    if (auto const* a = audio_of(s))
        return new command::AudioStreamInfoImpl(channel, name, a->codec(), a->bitrate(), a->tb(), extradata_of(*a),
                                                a->freq(), a->layout(), a->sample_fmt(), a->metadata(), a->av_params());
    if (auto const* t = dynamic_cast<command::SubtitleStreamInfo const*>(s)) {
        auto [header, size] = t->header();
        return new command::SubtitleStreamInfoImpl(channel, name, t->codec(), t->bitrate(), t->tb(), t->width(),
                                                   t->height(), extradata_of(*t), std::string(header, size),
                                                   t->metadata(), t->av_params());
    }
    if (auto const* d = dynamic_cast<command::DataStreamInfo const*>(s)) {
        if (scte35::is_scte35_stream(d))
            return scte35::new_stream(channel, name);
        return new command::DataStreamInfoImpl(channel, name, d->codec(), 0, d->tb(), extradata_of(*d), d->info(),
                                               nullptr);
    }
    return nullptr;
}

// A time of the input stream in the time base of its re-issued description (they
// differ only for SCTE-35 data, which is re-issued at 90 kHz).
ts_type reissued_time(ts_type t, command::StreamInfo const& in, command::StreamInfo const& out) {
    return in.tb() == out.tb() ? t : rescale(t, in.tb(), out.tb());
}

// An offset of the stream in 90 kHz ticks, the unit of splice times.
ts_type splice_offset(details::OffsetInfo const& info) {
    // The offset must be set already; the callers see to that.
    return rescale(*info._offset, info._stream->tb(), tsconvert::mpeg_clock);
}

}  // namespace

namespace details {

// The judge for files gets the same limit that place applies to the packets it holds.
OffsetInfo::OffsetInfo() : _file_judge(AVRenum::run_limit) {}

// The input's time base is kept because the stream the cue now reports is the re-issued one. The
// offset is copied, so a later move of the stream does not change a cue already sent.
RenumCue::RenumCue(boost::intrusive_ptr<command::Cue const> const& cue, StreamPtr si, ts_type offset)
    : CueDelegate(cue), _si(std::move(si)), _in_tb(cue->stream()->tb()), _offset(offset) {}

ts_type RenumCue::time() const {
    ts_type const t = CueDelegate::time();
    // The offset is in the re-issued time base, so the time is rescaled before subtracting: 5000
    // in milliseconds is 450000 at 90 kHz, and an offset of 90000 leaves 360000.
    return (_in_tb == _si->tb() ? t : rescale(t, _in_tb, _si->tb())) - _offset;
}

}  // namespace details

void AVRenum::handler(const command::StreamInfo* si) {
    log(log_avrenum, NOTICE, "handler si name:", si->name());
    // Renumbered times count from the start of the channel that fixed the base. A reopened
    // input describes its streams again on a later channel of its own while the timeline
    // goes on, so they keep the base's channel: readers add a channel's start to the times.
    auto const channel = _base_stream ? _base_stream->channel() : si->channel();
    auto stream = reissue(si, channel, name() + "." + si->name());
    if (!stream)
        return;
    // The key is the input's name, not the new one. A stream described again gets a new
    // description here but keeps its offset and last times, and so its timeline goes on.
    _offset_map[si->name()]._stream = stream;
    pass_command(stream);
}

void AVRenum::handler(const command::Channel* c) {
    pass_command(c);
}

void AVRenum::handler(const command::EndOfStream* eos) {
    auto* info = entry_of(eos);
    if (!info)
        return;
    // Nothing more will tell a glitch from a jump: what the stream holds goes on.
    if (!info->_run.packets.empty())
        follow_run(*info);
    // Packets the file judge still holds are passed with the offset unchanged, so a gap before
    // them stays in the output.
    for (auto const& held : info->_file_judge.release()) {
        MediaPktPtr const pkt(static_cast<command::MediaPacket const*>(held.get()));
        pass_timed(*info, pkt, pkt_dts(pkt, *info), _clock());
    }
    // The entry stays in the map, so the stream can be described again and go on from its last
    // times.
    pass_command(new command::EndOfStream(info->_stream.get()));
}

// Chooses the judge for a stream: true sends its packets to place, which compares them with the
// wall clock, and false to place_file, which does not.
bool AVRenum::judged(command::StreamInfo const& in) {
    auto const channel = in.channel();
    auto const arrival = channel ? channel->arrival() : nullptr;
    return arrival && arrival->tells();
}

// Finds the entry by the input stream's name. It is null when the message has no stream or its
// stream was not re-issued; the callers then drop the message.
AVRenum::OffsetInfo* AVRenum::entry_of(command::FromStream const* m) {
    auto si = m->stream();
    if (!si)
        return nullptr;
    auto it = _offset_map.find(si->name());
    return it == _offset_map.end() ? nullptr : &it->second;
}

AVRenum::AVRenum(Clock clock) : _clock(clock ? std::move(clock) : Clock(now_time_us)) {}

void AVRenum::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    auto* info = entry_of(p);
    if (!info)
        return;
    // A packet without a decoding time cannot be put on the timeline. It goes on without a time,
    // touches no state and does not wait for the base.
    if (p->dts() == AV_NOPTS_VALUE) {
        pass_command(new command::Delegate(pkt, info->_stream, AV_NOPTS_VALUE, false));
        return;
    }
    auto si = p->stream();
    ts_type const dts = reissued_time(p->dts(), *si, *info->_stream);
    ts_type const now = _clock();
    // Until the base is fixed, SCTE-35 packets are held and other packets that are neither audio
    // nor video are dropped.
    if (!_base_stream) {
        if (scte35::is_scte35_stream(info->_stream.get()))
            return hold(pkt);
        if (!is_audio_or_video(si.get()))
            return;
        // Chosen so that this packet leaves at the time passed since the channel began. With a dts
        // of 10 s, a clock at 1003 s and a channel start of 1000 s the offset is 10 - 3 = 7 s, and
        // the packet leaves at 3 s.
        reset_base(*info, tsconvert::to_us(dts, info->_stream->tb()) - (now - channel_start_us(*info)));
    } else if (!info->_offset) {
        adjust_base(*info);
    } else if (is_audio_or_video(si.get()) && info->_last_dts &&
               !(judged(*si) ? place(*info, pkt, dts, now) : place_file(*info, pkt, dts, now))) {
        // The packet was held, or already passed or dropped together with the held ones.
        return;
    }
    pass_timed(*info, pkt, dts, now);
}

// Sends one packet on the output timeline and updates what the stream remembers. The offset must
// be set, and dts is in the re-issued time base before subtraction. A given pts_offset replaces
// the packet's own distance from decoding to presentation.
void AVRenum::pass_timed(OffsetInfo& info, MediaPktPtr const& pkt, ts_type dts, ts_type now,
                         std::optional<command::ts_offset_type> pts_offset) {
    auto const si = pkt->stream();
    if (info._last_dts && dts < *info._last_dts) {
        char const* what = dynamic_cast<command::SubtitleStreamInfo const*>(si.get())
                               ? "Subtitle timestamps out of order, new dts = "
                               : "timestamps out of order, new dts = ";
        utility::logger::limited(log_avrenum, WARNING, name(), ": ", si->name(), ": ", what, dts,
                                 ", last dts = ", *info._last_dts, ", diff = ", dts - *info._last_dts);
        // Only the decoding order is repaired: the packet keeps its presentation time.
        ts_type const repaired = *info._last_dts + 1;
        // With a last dts of 1000, a packet at dts 990 and pts 1010 moves to dts 1001 and its
        // distance shrinks from 20 to 9, so it is still shown at 1010. The floor of 0 keeps
        // presentation from falling before decoding.
        pts_offset = std::max<ts_type>(dts + pts_offset.value_or(pkt->pts_offset()) - repaired, 0);
        dts = repaired;
    } else if (info._last_dts && dts > *info._last_dts &&
               tsconvert::to_us(dts - *info._last_dts, info._stream->tb()) <= tolerance_us) {
        // The usual distance between packets, learned from steps within the tolerance only.
        // follow_run uses it to place the first packet after a jump.
        info._step = dts - *info._last_dts;
    }
    info._last_dts = dts;
    ts_type const out = dts - *info._offset;
    info._last_out = out;
    // Sections carry splice times of their own and are rebuilt. They leave before the bookkeeping
    // below, so they do not count as signs of a live programme.
    if (scte35::is_scte35_stream(info._stream.get())) {
        pass_scte(pkt, info, out);
        return;
    }
    bool cue_keyframe = false;
    if (auto const* av = dynamic_cast<AVMediaPkt const*>(pkt.get()); av && is_video(si.get()))
        cue_keyframe = av->cue_keyframe();
    // The wrapper with its own distance is used only when that distance was given or repaired;
    // otherwise the packet's own one stands.
    if (pts_offset)
        pass_command(new details::ReorderedPacket(pkt, info._stream, out, cue_keyframe, *pts_offset));
    else
        pass_command(new command::Delegate(pkt, info._stream, out, cue_keyframe));
    if (is_audio_or_video(si.get()))
        keep_up(info, out, now);
    // Held messages follow the packet that fixed the base. They are cues and SCTE-35 packets,
    // which do not come back to this line, so the release does not nest.
    if (!_held.empty())
        pass_held();
}

// Judges a packet of a stream with meaningful arrival times. True means that the caller passes it
// now; false means that it is held as possibly the start of a new timeline, or that follow_run or
// drop_run has dealt with it. The stream must have an offset and a last dts.
bool AVRenum::place(OffsetInfo& info, MediaPktPtr const& pkt, ts_type dts, ts_type now) {
    auto const tb = info._stream->tb();
    auto const near = [&](ts_type a, ts_type b) {
        ts_type const d = tsconvert::to_us(a - b, tb);
        return d >= -tolerance_us && d <= tolerance_us;
    };
    ts_type const step_us = tsconvert::to_us(dts - *info._last_dts, tb);
    // A step ahead that the programme's silence explains is a source whose clock ran on;
    // one stream's silence while the others go on explains nothing.
    bool const paused = step_us > 0 && step_us <= now - _last_arrival_us + tolerance_us;
    auto& run = info._run;
    // The packet continues the timeline that the latest held packets began.
    bool const on_run = !run.packets.empty() && near(dts, run.last_in);
    // The stream is back on its old timeline, so the held packets were a glitch and go into the
    // gap. A packet that also fits the held run stays with the run, since it does not tell the two
    // apart.
    if (near(dts, *info._last_dts) && !on_run) {
        put_back(info, dts, now);
        return true;
    }
    // A step is remembered for a limited time, so that a later, unrelated jump of similar size is
    // not taken for the same one.
    if (_jump && now - _jump->at_us > jump_memory_us)
        _jump.reset();
    if (paused && !on_run) {
        put_back(info, dts, now);
        // The offset stays, so the pause appears in the output. The move of 0 lets the other
        // streams accept the same step without shifting either.
        _jump = Jump{step_us, 0, now};
        return true;
    }
    // The programme's other streams took this step already: it is confirmed, and what the
    // stream held since it took it lies on the same new timeline.
    if (_jump && std::abs(step_us - _jump->step_us) <= tolerance_us) {
        // The held packets are taken out first, because pass_timed and move_offset below change
        // the state they were measured against.
        auto run = std::exchange(info._run, {});
        // Tells whether the held run began with this same step. It is measured from the last dts,
        // so it has to be worked out before move_offset changes that.
        bool const run_stepped = !run.packets.empty() && std::abs(tsconvert::to_us(run.first_in - *info._last_dts, tb) -
                                                                  _jump->step_us) <= tolerance_us;
        // Packets before this index are dropped and those from it on are passed. With 5 held and a
        // line from 2, a matching run loses 2 and passes 3; a run that does not match loses all 5.
        size_t const on_line = run_stepped ? run.line_from : run.packets.size();
        tell_dropped(info, on_line, run.packets.empty() ? dts : pkt_dts(run.packets.front(), info));
        // Moves by what the first stream moved and not by this stream's own step, so the streams
        // keep their distance from each other.
        move_offset(info, _jump->moved_us);
        carry_along(info, _jump->moved_us);
        utility::logger::limited(log_avrenum, NOTICE, name(), ": ", pkt->stream()->name(),
                                 ": follows the programme's step of ", step_us, " us");
        for (size_t i = on_line; i < run.packets.size(); ++i)
            pass_timed(info, run.packets[i], pkt_dts(run.packets[i], info), now);
        return true;
    }
    if (!on_run) {
        // Strays that agree on no timeline are held as well: the stream may come back.
        run.line_from = run.packets.size();
        // A new candidate timeline starts here. Strays held before it stay in front of line_from.
        run.first_in = dts;
        run.first_arrived_us = now;
    }
    run.packets.push_back(pkt);
    run.last_in = dts;
    // Confirmation needs both enough stream time and about half as much real time, so a burst that
    // arrives at once cannot confirm a jump by itself.
    if (tsconvert::to_us(run.last_in - run.first_in, tb) >= confirm_span_us &&
        now - run.first_arrived_us >= confirm_span_us / 2)
        follow_run(info);
    else if (run.packets.size() > run_limit)
        drop_run(info);
    return false;
}

// The counterpart of place for inputs without arrival times: TimelineJudge decides from the
// timestamps alone and holds the packets itself. True again means that the caller passes the
// packet.
bool AVRenum::place_file(OffsetInfo& info, MediaPktPtr const& pkt, ts_type dts, ts_type now) {
    auto const tb = info._stream->tb();
    ts_type const at_us = tsconvert::to_us(dts, tb);
    ts_type const last_us = tsconvert::to_us(*info._last_dts, tb);
    // Far behind: the order repair puts it just after the last, told through the limiter;
    // what is held waits for the stream's next packet to tell.
    if (at_us < last_us - tolerance_us)
        return true;
    // A file has no wall clock: a constant one makes only what follows tell.
    auto judged = info._file_judge.judge(pkt, at_us, last_us, 0);
    if (judged.dropped > 0)
        utility::logger::limited(log_avrenum, WARNING, name(), ": ", info._stream->name(), ": ", judged.dropped,
                                 " packets far ahead of the last at dts ", *info._last_dts, " on no timeline: dropped");
    auto const held = [](TimelineJudge::MessagePtr const& m) {
        return MediaPktPtr(static_cast<command::MediaPacket const*>(m.get()));
    };
    switch (judged.verdict) {
        case TimelineJudge::Verdict::held:
            return false;
        case TimelineJudge::Verdict::on_line:
            // The stream came back to its line. The judge's packets are moved into _run because
            // put_back takes them from there.
            if (!judged.before.empty()) {
                info._run.first_in = pkt_dts(held(judged.before.front()), info);
                for (auto const& m : judged.before)
                    info._run.packets.push_back(held(m));
                put_back(info, dts, now);
            }
            return true;
        case TimelineJudge::Verdict::step: {
            // The step is measured from the first packet of the new line, which is the current one
            // if nothing was held before it.
            ts_type const first_us =
                judged.before.empty() ? at_us : tsconvert::to_us(pkt_dts(held(judged.before.front()), info), tb);
            // A damaged file can make one a second on each stream: through the limiter.
            utility::logger::limited(log_avrenum, WARNING, name(), ": ", info._stream->name(),
                                     ": the timestamps jumped by about ", first_us - last_us,
                                     " us and went on from there: the stream follows them");
            // Unlike in follow_run, the offset does not move: the jump stays visible in the output
            // as a gap of the same length.
            for (auto const& m : judged.before)
                pass_timed(info, held(m), pkt_dts(held(m), info), now);
            return true;
        }
    }
    return true;
}

// Spreads the held packets evenly between the last output time and that of the packet that came
// back on line, and drops them if there is no room. Does nothing when none are held.
void AVRenum::put_back(OffsetInfo& info, ts_type dts, ts_type now) {
    auto run = std::exchange(info._run, {});
    if (run.packets.empty())
        return;
    // Kept in a local because pass_timed advances the stream's last output time inside the loop.
    ts_type const last_out = info._last_out;
    // A packet slightly behind the last will be moved up by the order repair, so the gap is
    // measured from the last dts at least.
    ts_type const out = std::max(dts, *info._last_dts) - *info._offset;
    auto const k = static_cast<ts_type>(run.packets.size());
    // k packets need k whole ticks strictly between the two times: a gap of 4 has room for 3
    // packets, a gap of 3 does not. The run is handed back first because drop_run takes it from
    // the stream.
    if (out - last_out <= k) {
        info._run = std::move(run);
        drop_run(info);
        return;
    }
    auto const tb = info._stream->tb();
    utility::logger::limited(log_avrenum, WARNING, name(), ": ", info._stream->name(), ": ", k,
                             k == 1 ? " packet" : " packets", " off the timeline (dts ", run.first_in, " after ",
                             *info._last_dts, ") put back on it");
    for (ts_type i = 0; i < k; ++i) {
        auto const& pkt = run.packets[static_cast<size_t>(i)];
        // Between 1000 and 1400 three packets land at 1100, 1200 and 1300. The offset is added
        // because pass_timed subtracts it again.
        ts_type const at = last_out + (out - last_out) * (i + 1) / (k + 1) + *info._offset;
        // A presentation time as far off as the decoding time is damaged as well.
        auto const offset = pkt->pts_offset();
        // Outside this range the presentation time is set equal to the decoding time.
        bool const kept = offset >= 0 && tsconvert::to_us(offset, tb) <= tolerance_us;
        pass_timed(info, pkt, at, now, kept ? offset : 0);
    }
}

void AVRenum::drop_run(OffsetInfo& info) {
    auto const run = std::exchange(info._run, {});
    tell_dropped(info, run.packets.size(), run.first_in);
}

// Only reports; the caller has already taken the packets out of the stream.
void AVRenum::tell_dropped(OffsetInfo const& info, size_t count, ts_type first_in) {
    if (count == 0)
        return;
    utility::logger::limited(log_avrenum, WARNING, name(), ": ", info._stream->name(), ": ", count,
                             count == 1 ? " packet" : " packets", " off the timeline (dts ", first_in, ") dropped");
}

// Accepts the held run as the stream's new timeline: picks a new offset, records the jump for the
// other streams, and passes the run from line_from on. The run must not be empty.
void AVRenum::follow_run(OffsetInfo& info) {
    auto run = std::exchange(info._run, {});
    auto const tb = info._stream->tb();
    // The earliest time that follows the last packet without a gap or an overlap.
    ts_type const on = info._last_out + info._step;
    // Beside the other streams as they came last.
    ts_type const wall = rescale(run.first_arrived_us - _start_us + _lead_us, tsconvert::microseconds, tb);
    // The later of the two wins, so output does not go back and a real pause stays a pause. With a
    // last output of 900000, a step of 3600 and a wall position of 945000, a run starting at
    // 5000000 gets the offset 4055000 and leaves at 945000.
    ts_type const offset = run.first_in - std::max(on, wall);
    // The step and the move are both taken against the old state, so they come before the
    // assignments below.
    ts_type const step_us = tsconvert::to_us(run.first_in - *info._last_dts, tb);
    ts_type const moved_us = tsconvert::to_us(offset - *info._offset, tb);
    // A damaged source can make one a second on each stream: through the limiter.
    utility::logger::limited(log_avrenum, WARNING, name(), ": ", info._stream->name(), ": the timestamps jumped by ",
                             step_us, " us and went on from there: the stream follows them");
    // Other streams that take the same step soon after find it in place and move by the same
    // amount, without waiting for a confirmation of their own.
    _jump = Jump{step_us, moved_us, run.first_arrived_us};
    info._offset = offset;
    // Restores the rule that links the last times and the offset. Without it, after a jump back,
    // the run would look out of order and pass_timed would squeeze it into single ticks.
    info._last_dts = info._last_out + offset;
    carry_along(info, moved_us);
    tell_dropped(info, run.line_from, run.line_from ? pkt_dts(run.packets.front(), info) : 0);
    for (size_t i = run.line_from; i < run.packets.size(); ++i)
        pass_timed(info, run.packets[i], pkt_dts(run.packets[i], info), run.first_arrived_us);
}

ts_type AVRenum::pkt_dts(MediaPktPtr const& pkt, OffsetInfo const& info) {
    return reissued_time(pkt->dts(), *pkt->stream(), *info._stream);
}

// Shifts the stream's offset, which must be set, by a time in microseconds. A positive value makes
// up for input timestamps that leapt ahead.
void AVRenum::move_offset(OffsetInfo& info, ts_type us) {
    *info._offset += rescale(us, tsconvert::microseconds, info._stream->tb());
    // The timeline the stream is judged on moves with it; its output never goes back.
    if (info._last_dts)
        info._last_dts = info._last_out + *info._offset;
}

// Moves what has no jump detection of its own along with the pictures, such as subtitles and cues.
// A jump of an audio stream alone moves nothing here.
void AVRenum::carry_along(OffsetInfo const& info, ts_type us) {
    if (us == 0 || !is_video(info._stream.get()))
        return;
    // A stream that joins later joins the pictures where they are now.
    _base_dts_offset += rescale(us, tsconvert::microseconds, _base_stream->tb());
    // Other audio and video streams are left out: each moves when it takes the step itself, and
    // moving them here would count the step twice.
    for (auto& [name, other] : _offset_map)
        if (other._offset && !is_audio_or_video(other._stream.get()))
            move_offset(other, us);
}

// Notes the arrival, by which place recognises a pause, and how far the output runs ahead of the
// wall clock, by which follow_run finds its place. A packet leaving at 12 s when 11.5 s have
// passed gives a lead of 0.5 s.
void AVRenum::keep_up(OffsetInfo const& info, ts_type out, ts_type now) {
    _last_arrival_us = now;
    _lead_us = tsconvert::to_us(out, info._stream->tb()) - (now - _start_us);
}

// The store is bounded: when it is full, the earliest message gives way and is named in the log.
void AVRenum::hold(boost::intrusive_ptr<MessageBase const> m) {
    if (auto const dropped = _held.hold(std::move(m)))
        log(log_avrenum, WARNING, _held.capacity,
            " cues held before the first audio or video packet, the earliest dropped: ", *dropped);
}

void AVRenum::pass_held() {
    // Each message goes through its own handler again, in the order in which it is taken, and now
    // finds the base fixed.
    for (auto const& m : _held.take()) {
        if (auto const* cue = dynamic_cast<command::Cue const*>(m.get()))
            handler(cue);
        else if (auto const* pkt = dynamic_cast<command::MediaPacket const*>(m.get()))
            handler(pkt);
    }
}

ts_type AVRenum::channel_start_us(OffsetInfo const& info) {
    auto const channel = info._stream->channel();
    return rescale(channel->start_ts(), channel->tb(), tsconvert::microseconds);
}

// Fixes the timeline. It runs once, for the first audio or video packet with a decoding time,
// since the base stream is not cleared afterwards.
void AVRenum::reset_base(OffsetInfo& info, ts_type offset_us) {
    _base_stream = info._stream;
    auto const tb = _base_stream->tb();
    _start_us = channel_start_us(info);
    _base_dts_offset = rescale(offset_us, tsconvert::microseconds, tb);
    log(log_avrenum, NOTICE, "base stream name - ", _base_stream->name(), " offset ", _base_dts_offset);
    info._offset = _base_dts_offset;
    // A TimeSync may have come before the base was known and is waiting for it.
    time_sync();
}

// Gives a joining stream the base's offset in its own time base: 900000 at 90 kHz becomes 480000
// at 48 kHz, both 10 s.
void AVRenum::adjust_base(OffsetInfo& info) {
    auto const tb = info._stream->tb();
    auto const base_tb = _base_stream->tb();
    info._offset = tb == base_tb ? _base_dts_offset : rescale(_base_dts_offset, base_tb, tb);
    log(log_avrenum, NOTICE, "adjust offset to ", info._stream->name(), ", offset ", *info._offset);
}

void AVRenum::pass_scte(MediaPktPtr const& pkt, OffsetInfo const& info, ts_type out) {
    try {
        auto read = scte35::read_section(pkt->data());
        if (read.error) {
            log(log_avrenum, WARNING, "SCTE-35 decode: ", *read.error);
            return;
        }
        // Splice times inside the section are on the input's timeline, so they move by the same
        // offset as the packet, in 90 kHz ticks. A section that cannot be read or rebuilt is
        // logged and dropped.
        scte35::shift_splice_time(read.section, -splice_offset(info));
        pass_command(scte35::section_packet(info._stream, read.section, out, false));
    } catch (std::exception const& e) {
        log(log_avrenum, INFO, "SCTE exception: ", e.what());
    }
}

void AVRenum::handler(const command::Cue* c) {
    auto const buffer = c->buffer();
    log(log_avrenum, NOTICE, "cue: ", *c, ", buffer size=", buffer.size(), ", data: ", base64(buffer));
    auto* info = entry_of(c);
    if (!info)
        return;
    // Cues do not fix the base, but a cue may be the first message to need its stream's offset.
    if (!info->_offset) {
        // Nothing fixes a cue's time before the first audio or video packet.
        if (!_base_stream)
            return hold(c);
        adjust_base(*info);
    }
    log(log_avrenum, NOTICE, "stream: ", info->_stream->name(), ", time: ", c->time(), ", out: ", c->out() ? 1 : 0,
        ", pts offset: ", *info->_offset);
    // A CutCue is built anew with its time worked out here; other cues are wrapped and convert
    // their time when asked.
    if (auto const* cut = dynamic_cast<command::CutCue const*>(c))
        pass_cut_cue(*cut, *info);
    else
        pass_renum_cue(c, *info);
}

void AVRenum::pass_cut_cue(command::CutCue const& cue, OffsetInfo const& info) {
    ts_type const time = reissued_time(cue.time(), *cue.stream(), *info._stream) - *info._offset;
    boost::intrusive_ptr<command::CutCue> renum(new command::CutCue(info._stream, time, cue.out()));
    auto const buffer = cue.buffer();
    // A cue without a section is still a cut point and leaves with its time alone.
    if (!buffer.empty()) {
        auto read = scte35::read_section({reinterpret_cast<char const*>(buffer.data()), buffer.size()});
        // Bytes that cannot be read drop the whole cue, unlike a failure to write the new time
        // below.
        if (read.error) {
            log(log_avrenum, WARNING, "SCTE-35 decode: ", *read.error);
            return;
        }
        try {
            // Here the section gets the cue's output time outright, in 90 kHz ticks, instead of
            // having its old time shifted.
            read.section.set_pts(static_cast<uint64_t>(rescale(time, info._stream->tb(), tsconvert::mpeg_clock)));
            renum->set_buffer(read.section.data());
        } catch (std::exception const& e) {
            // The cut point itself is still good: it leaves with the section as it came.
            log(log_avrenum, WARNING, "CutCue section not re-stamped: ", e.what());
            renum->set_buffer(buffer);
        }
    }
    // A length of time does not depend on the offset and is copied as it is.
    renum->set_duration(cue.duration());
    log(log_avrenum, NOTICE, "CutCue: ", *renum, ", size=", renum->buffer().size(), ", ", base64(renum->buffer()));
    pass_command(renum);
}

void AVRenum::pass_renum_cue(boost::intrusive_ptr<command::Cue const> const& cue, OffsetInfo const& info) {
    boost::intrusive_ptr<details::RenumCue> renum(new details::RenumCue(cue, info._stream, *info._offset));
    // The section is read from the original cue, and one that cannot be read stops the cue from
    // going on.
    auto read = scte35::read_section(cue->raw_cue());
    if (read.error) {
        log(log_avrenum, WARNING, "SCTE-35 decode: ", *read.error);
        return;
    }
    try {
        scte35::shift_splice_time(read.section, -splice_offset(info));
        renum->set_buffer(read.section.data());
    } catch (std::exception const&) {
        // The cue keeps the bytes it came with.
    }
    pass_command(renum);
}

void AVRenum::handler(const command::TimeSync* ts) {
    log(log_avrenum, NOTICE, *ts);
    // The first TimeSync counts; later ones are logged and ignored.
    if (_time_sync)
        return;
    _time_sync = ts;
    time_sync();
}

// Called both when the TimeSync arrives and when the base is fixed, since either may come first.
// It does its work once, on the call that finds both.
void AVRenum::time_sync() {
    if (!_time_sync || !_base_stream || _synced)
        return;
    ts_type start_pts = _time_sync->start_pts();
    // Without a time base of its own the start is taken to be in 90 kHz ticks already, which is
    // also how the new message below is sent.
    if (auto tb = _time_sync->timebase())
        start_pts = rescale(start_pts, *tb, tsconvert::mpeg_clock);
    // Puts the start on the output timeline: 1000000 with a base offset of 900000 becomes 100000.
    start_pts -= rescale(_base_dts_offset, _base_stream->tb(), tsconvert::mpeg_clock);
    boost::intrusive_ptr<command::TimeSync const> sync(
        new command::TimeSync(_time_sync->channel(), _time_sync->start_ts(), start_pts, std::nullopt));
    _synced = true;
    log(log_avrenum, INFO, "Time synced: ", *sync);
    pass_command(sync);
}

}  // namespace zq::korvalis::tessaline
