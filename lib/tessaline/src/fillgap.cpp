// FillGap: keeps a channel's decoded streams continuous, filling late or silent stretches with substitutes.
#include "tessaline/fillgap.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/overlay_picture.hpp"
#include "tessaline/repeatpkt.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_fillgap("fillgap");
using namespace utility::logger;
using command::ts_type;
using Rational64 = boost::rational<int64_t>;

ts_type trunc_ts(double ts) {
    return static_cast<ts_type>(ts);
}

// Whole ticks in one second of the time base: 90000 at 1/90000, 29 at 1001/30000.
int64_t ticks_per_second(command::timebase_type tb) {
    return tb.denominator() / tb.numerator();
}

// Silence is all zero bytes except in unsigned 8-bit formats, whose zero level is 0x80.
std::shared_ptr<std::vector<uint8_t>> silence(command::AudioStreamInfo const& asi, size_t size) {
    bool const u8 = av_get_packed_sample_fmt(asi.sample_fmt()) == AV_SAMPLE_FMT_U8;
    return std::make_shared<std::vector<uint8_t>>(size, u8 ? 0x80 : 0);
}

// The frame's picture, shared, at another time.
boost::intrusive_ptr<const command::MediaFrame> restamped(command::MediaFrame const& frame, ts_type pts) {
    ffmpeg::FramePtr f(av_frame_clone(frame.get_frame()));
    if (!f)
        throw std::bad_alloc();
    f->pts = pts;
    f->pkt_dts = AV_NOPTS_VALUE;
    f->best_effort_timestamp = pts;
    return new command::MediaFrame(frame.stream(), f.get());
}

// The packed picture as a frame with like's properties; null when it is not a picture of
// like's format and size.
boost::intrusive_ptr<const command::MediaFrame> picture_frame(std::vector<uint8_t> const& picture,
                                                              command::MediaFrame const& like) {
    AVFrame const* l = like.get_frame();
    auto const fmt = static_cast<AVPixelFormat>(l->format);
    int const size = av_image_get_buffer_size(fmt, l->width, l->height, 1);
    if (l->hw_frames_ctx || size < 0 || static_cast<size_t>(size) != picture.size())
        return nullptr;
    ffmpeg::FramePtr f(av_frame_alloc());
    if (!f)
        throw std::bad_alloc();
    f->format = l->format;
    f->width = l->width;
    f->height = l->height;
    if (int const e = av_frame_get_buffer(f.get(), 0); e < 0)
        throw ffmpeg::Error(e);
    if (int const e = av_frame_copy_props(f.get(), l); e < 0)
        throw ffmpeg::Error(e);
    uint8_t const* src[4];
    int lines[4];
    av_image_fill_arrays(const_cast<uint8_t**>(src), lines, picture.data(), fmt, l->width, l->height, 1);
    av_image_copy(f->data, f->linesize, src, lines, fmt, l->width, l->height);
    return new command::MediaFrame(like.stream(), f.get());
}

double seconds_of(double ticks, command::timebase_type tb) {
    return ticks * tb.numerator() / tb.denominator();
}

std::string local_time_text() {
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%b-%d %H:%M:%S", &tm);
    return buf;
}

// Where the threads that read for the record stand now; a thread gone is left out.
std::vector<std::pair<pid_t, ThreadTurns::Look>> readers_now(SourceArrival const& arrival) {
    std::vector<std::pair<pid_t, ThreadTurns::Look>> out;
    for (pid_t const thread : arrival.readers())
        if (auto const look = ThreadTurns(thread).look())
            out.emplace_back(thread, *look);
    return out;
}

}  // namespace

namespace details {

void ChannelShift::move(ts_type by, command::timebase_type tb) {
    _shift = convert(_shift, tb) + by;
    _returned = convert(_returned, tb) + by;
    _tb = tb;
}

ts_type ChannelShift::convert(ts_type t, command::timebase_type tb) const {
    return tb == _tb ? t : tsconvert::rescale(t, _tb, tb);
}

}  // namespace details

FillGap::FillGapInfo::FillGapInfo(boost::intrusive_ptr<const command::StreamInfo> stream)
    : si(std::move(stream)), allowed_offset(si->tb().denominator() * 0.005 / si->tb().numerator()) {}

FillGap::FillGap(std::string png_uri, int timeout_ms, int backward_shift_ms, int forward_shift_ms)
    : _png_uri(std::move(png_uri)),
      _timeout_ms(timeout_ms),
      _backward_shift_ms(backward_shift_ms),
      _forward_shift_ms(forward_shift_ms) {}

void FillGap::handler(const command::StreamInfo* si) {
    pass_command(si);
    if (is_video(si) || is_audio(si))
        register_stream(si);
}

void FillGap::register_stream(const command::StreamInfo* si) {
    std::shared_ptr<std::vector<uint8_t>> picture;
    if (auto const* vsi = video_of(si); vsi && !_png_uri.empty())
        picture = load_picture(*vsi);
    auto it = _info_by_streamname.find(si->name());
    if (it == _info_by_streamname.end()) {
        std::lock_guard lock(_mx);
        it = _info_by_streamname.try_emplace(si->name(), si).first;
    }
    auto& info = it->second;
    info.si = si;
    if (picture) {
        info.plug = std::move(picture);
        info.plug_frame.reset();
    }
}

std::shared_ptr<std::vector<uint8_t>> FillGap::load_picture(command::VideoStreamInfo const& vsi) const {
    try {
        Picture picture(_png_uri, true, AV_PIX_FMT_NONE, 0, 0);
        auto const w = static_cast<int>(vsi.width());
        auto const h = static_cast<int>(vsi.height());
        picture.resize(w, h, vsi.pix_fmt());
        auto const& frame = picture.get_frame(0);
        int const size = av_image_get_buffer_size(vsi.pix_fmt(), w, h, 1);
        if (size < 0)
            throw ffmpeg::Error(size);
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
        int const copied =
            av_image_copy_to_buffer(bytes->data(), size, frame->data, frame->linesize, vsi.pix_fmt(), w, h, 1);
        if (copied < 0)
            throw ffmpeg::Error(copied);
        return bytes;
    } catch (std::exception const& e) {
        log(log_fillgap, WARNING, "Can't open source ", _png_uri, ": ", e.what());
        return nullptr;
    }
}

void FillGap::handler(const command::MediaPacket* p) {
    MediaPktPtr pkt(p);
    ts_type const own_pts = p->dts() + p->pts_offset();
    if (p->dts() == AV_NOPTS_VALUE || own_pts == AV_NOPTS_VALUE)
        return pass_command(pkt);
    auto* const info = stream_entry(p, p->stream().get());
    if (!info)
        return;
    auto const this_pts = arrive(*info, p->stream(), own_pts, p->data().second);
    if (!this_pts)
        return;
    info->last_pkt = pkt;
    info->last_frame.reset();
    ts_type const moved = *this_pts - own_pts;
    pass_command(moved == 0 ? pkt : MediaPktPtr(new RepeatPkt(pkt, p->dts() + moved, p->pts_offset())));
}

void FillGap::handler(const command::MediaFrame* f) {
    boost::intrusive_ptr<const command::MediaFrame> frame(f);
    if (f->pts() == AV_NOPTS_VALUE || !is_video(f->stream().get()))
        return pass_command(frame);
    auto* const info = stream_entry(f, f->stream().get());
    if (!info)
        return;
    auto const this_pts = arrive(*info, f->stream(), f->pts(), 0);
    if (!this_pts)
        return;
    info->last_frame = frame;
    info->last_pkt.reset();
    pass_command(*this_pts == f->pts() ? frame : restamped(*f, *this_pts));
}

FillGap::FillGapInfo* FillGap::stream_entry(const MessageBase* m, const command::StreamInfo* si) {
    if (!si || !(is_video(si) || is_audio(si))) {
        pass_command(m);
        return nullptr;
    }
    auto const it = _info_by_streamname.find(si->name());
    if (it == _info_by_streamname.end()) {
        log(log_fillgap, INFO, "Packet from unknown stream: ", *si);
        return nullptr;
    }
    return &it->second;
}

std::optional<ts_type> FillGap::arrive(FillGapInfo& info, boost::intrusive_ptr<const command::StreamInfo> const& si,
                                       ts_type own_pts, size_t bytes) {
    arm(info, _timeout_ms);
    info.seen_at = std::chrono::steady_clock::now();
    ts_type this_pts = own_pts + _shift.in(si->tb());
    if (info.ts_step == 0) {
        init_info(info, *si, bytes);
    } else {
        bool const back = info.filled;
        this_pts = returning(info) ? place_return(info, this_pts) : take_back(info, this_pts, false);
        if (!close_gap(info, si, this_pts))
            return std::nullopt;
        if (back) {
            info.return_end = static_cast<double>(this_pts) + timeout_in(si->tb());
            start_rejoin(info, this_pts);
        }
    }
    info.filled = false;
    info.ended = false;
    info.back_at.reset();
    info.reader_starved = false;
    info.expected_ts = static_cast<double>(this_pts) + info.ts_step;
    info.silent_since = std::chrono::steady_clock::now();
    info.silence_ts = info.expected_ts;
    return this_pts;
}

FillGap::MessagePtr FillGap::repeat(FillGapInfo const& info, ts_type dts) const {
    if (info.last_frame)
        return restamped(*info.last_frame, dts);
    return new RepeatPkt(info.last_pkt, dts, 0);
}

FillGap::MessagePtr FillGap::still(FillGapInfo& info, ts_type dts) const {
    if (!info.last_frame)
        return new details::FillGapPkt(info.si, info.plug, dts);
    if (!info.plug_frame)
        info.plug_frame = picture_frame(*info.plug, *info.last_frame);
    // A stream described anew in another format or size than its frames gets repeats.
    return info.plug_frame ? restamped(*info.plug_frame, dts) : repeat(info, dts);
}

bool FillGap::returning(FillGapInfo const& info) const {
    return info.filled || info.expected_ts <= info.return_end;
}

double FillGap::timeout_in(command::timebase_type tb) const {
    return _timeout_ms / 1000.0 * tb.denominator() / tb.numerator();
}

// A stream that comes a timeout or more ahead of its slot, by about what the latest return
// moved the channel's timeline on, has a clock that counted the pause: the move was made
// for what came behind, only held back from before the pause (a decoder's last pictures),
// and is taken back. In the stream's own return "about" is at least half the move
// (nearer, it is a gap that the fill closes); after it, when the pictures held back came
// later than a timeout into the return, within a timeout of the move.
ts_type FillGap::take_back(FillGapInfo& info, ts_type this_pts, bool in_return) {
    auto const tb = info.si->tb();
    ts_type const ahead = this_pts - trunc_ts(info.expected_ts);
    ts_type const returned = _shift.returned_in(tb);
    double const timeout = timeout_in(tb);
    if (returned <= 0 || static_cast<double>(ahead) < timeout)
        return this_pts;
    if (in_return ? ahead < returned / 2 : std::abs(static_cast<double>(ahead - returned)) > timeout)
        return this_pts;
    ts_type const back = std::min(ahead, returned);
    _shift.move(-back, tb);
    log(log_fillgap, NOTICE, info.si->name(), ": back ", seconds_of(static_cast<double>(ahead), tb),
        " s ahead of the filled time, its clock counted the pause; the channel's timeline moves back by ",
        seconds_of(static_cast<double>(back), tb), " s");
    return this_pts - back;
}

// Behind the filled time, a stream back from a fill moves the channel's timeline on so
// that it takes the next slot, pictures and sound together: its source's timeline left
// the pause out, or went on after a restart; unless it is far ahead (take_back). Later in
// its return, a packet a timeout or more behind is more of what was held back and takes
// the next slot, and one less behind moves the channel on by as much.
ts_type FillGap::place_return(FillGapInfo& info, ts_type this_pts) {
    auto const tb = info.si->tb();
    this_pts = take_back(info, this_pts, true);
    ts_type const slot = trunc_ts(info.expected_ts);
    ts_type const behind = slot - this_pts;
    if (static_cast<double>(behind) <= info.allowed_offset)
        return this_pts;
    if (info.filled || static_cast<double>(behind) < timeout_in(tb)) {
        _shift.move(behind, tb);
        log(log_fillgap, NOTICE, info.si->name(), ": back ", seconds_of(static_cast<double>(behind), tb),
            " s behind the filled time; the channel's timeline moves on by as much");
    }
    return slot;
}

void FillGap::init_info(FillGapInfo& info, command::StreamInfo const& si, size_t bytes) {
    Rational64 const tb(si.tb().numerator(), si.tb().denominator());
    bool const first = !info.last_pkt && !info.last_frame;
    if (tb <= 0) {
        if (first)
            log(log_fillgap, WARNING, si.name(), ": no time base, the stream is not filled");
        return;
    }
    if (auto const* vsi = video_of(&si)) {
        Rational64 const fps(vsi->fps().numerator(), vsi->fps().denominator());
        if (fps <= 0) {
            if (first)
                log(log_fillgap, WARNING, si.name(), ": no frame rate, the stream is not filled");
            return;
        }
        info.ts_step = boost::rational_cast<double>(1 / tb / fps);
    } else {
        auto const& asi = static_cast<command::AudioStreamInfo const&>(si);
        int64_t const frame_bytes = static_cast<int64_t>(asi.nchan()) * asi.ssize();
        int64_t const samples = frame_bytes > 0 ? static_cast<int64_t>(bytes) / frame_bytes : 0;
        if (asi.freq() == 0)
            return;
        info.ts_step = boost::rational_cast<double>(Rational64(samples, asi.freq()) / tb);
        info.plug = silence(asi, bytes);
    }
    log(log_fillgap, INFO, si.name(), ": ts_step ", info.ts_step, ", allowed offset ", info.allowed_offset);
}

// Fills the slots missing before a packet that comes a step or more late; the packet is
// then accepted. A slot is filled only when the packet is a step after it, less the
// allowed offset: a packet off the slots' grid leaves a longer interval before it, not a
// shorter one, which an encoder's time base could give two pictures of one time. Returns
// false for a packet from before what was already emitted.
bool FillGap::close_gap(FillGapInfo& info, boost::intrusive_ptr<const command::StreamInfo> const& si,
                        ts_type this_pts) {
    auto const& name = info.si->name();
    ts_type const delta = this_pts - trunc_ts(info.expected_ts);
    int64_t const ticks = ticks_per_second(si->tb());
    if (static_cast<double>(delta) >= info.ts_step) {
        auto const threshold = static_cast<ts_type>(static_cast<double>(ticks) * _forward_shift_ms / 1000.0);
        if (_forward_shift_ms != 0 && delta >= threshold) {
            log(log_fillgap, INFO, name, ": forward shift ", delta);
            return true;
        }
        // A jump this far is a broken timestamp, not a gap: filling it would not end.
        if (static_cast<double>(delta) > static_cast<double>(ticks) * max_fill_sec) {
            log(log_fillgap, WARNING, name, ": jump of ", delta, " too long to fill, taken as a shift");
            return true;
        }
        log(log_fillgap, INFO, name, ": this_pts ", this_pts, ", expected ", trunc_ts(info.expected_ts), ", delta ",
            delta, ", step ", info.ts_step);
        while (info.expected_ts + info.ts_step <= static_cast<double>(this_pts) + info.allowed_offset) {
            ++info.lost_count;
            ts_type const dts = trunc_ts(info.expected_ts);
            if (is_video(si.get()))
                pass_command(repeat(info, dts));
            else
                pass_command(new details::FillGapPkt(si, info.plug, dts));
            info.expected_ts += info.ts_step;
        }
        log(log_fillgap, NOTICE, name, ": lost counter ", info.lost_count.load());
        return true;
    }
    if (static_cast<double>(-delta) > info.allowed_offset) {
        auto const threshold = static_cast<ts_type>(static_cast<double>(ticks) * _backward_shift_ms / 1000.0);
        if (_backward_shift_ms == 0 || -delta < threshold) {
            utility::logger::limited(log_fillgap, WARNING, this->name(), ": ", name,
                                     ": drop pkt from past, accepted_pts ", this_pts, ", expected_pts ",
                                     trunc_ts(info.expected_ts), ", delta_ts ",
                                     info.expected_ts - static_cast<double>(this_pts), ", allowed_offset ",
                                     info.allowed_offset, ", ts_step ", info.ts_step);
            return false;
        }
        log(log_fillgap, INFO, name, ": backward shift ", delta);
    }
    return true;
}

// Where the other streams of the channel that still deliver (a packet less than a timeout
// ago) have got, in seconds, and when the last of them stops counting as delivering; none
// when the whole channel is silent.
std::optional<FillGap::Flowing> FillGap::flowing(FillGapInfo const& info,
                                                 std::chrono::steady_clock::time_point now) const {
    std::optional<Flowing> out;
    auto const timeout = std::chrono::milliseconds(_timeout_ms);
    for (auto const& [name, other] : _info_by_streamname) {
        if (&other == &info || other.ts_step <= 0 || other.ended || now - other.seen_at >= timeout)
            continue;
        double const at = seconds_of(other.expected_ts, other.si->tb());
        if (!out)
            out = Flowing{at, other.seen_at + timeout};
        out->end_s = std::max(out->end_s, at);
        out->until = std::max(out->until, other.seen_at + timeout);
    }
    return out;
}

// The first stream back from a whole-channel fill sets the return point, while others of
// that outage are still silent; one back later keeps it.
void FillGap::start_rejoin(FillGapInfo const& back, ts_type slot) {
    if (_rejoin_s)
        return;
    for (auto const& [name, other] : _info_by_streamname)
        if (&other != &back && other.filled && !other.ended)
            _rejoin_s = seconds_of(static_cast<double>(slot), back.si->tb());
}

// Up to the last slot of the stream that begins before the return point: a packet of the
// return's time then comes less than a step ahead, and is neither behind nor a gap.
double FillGap::rejoin_slot(FillGapInfo const& info) const {
    auto const tb = info.si->tb();
    return *_rejoin_s * tb.denominator() / tb.numerator() - info.ts_step + info.allowed_offset;
}

// The timer only posts the pass to the filter's thread, as a control message, which a
// queue full of media still admits: the event loop never waits for room downstream.
void FillGap::arm(FillGapInfo& info, int ms) {
    uint64_t const armed = ++info.armed;
    info.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    info.guard.reset(
        weak_from_this(), [this, &info, armed] { schedule([this, &info, armed] { fill_gap_stream(info, armed); }); },
        ms);
}

// Up to the silence's length on the wall clock: one timeout's worth a pass, and a pass
// that comes late (the filter was busy) fills that much more, so the fill keeps pace with
// the clock. A packet handled between the timer and the pass has armed it anew.
void FillGap::fill_gap_stream(FillGapInfo& info, uint64_t armed) {
    if (armed != info.armed)
        return;
    auto const now = std::chrono::steady_clock::now();
    auto const others = flowing(info, now);
    if (others)
        if (auto const wait = held_up(info, now); wait > std::chrono::milliseconds::zero())
            return arm(info, static_cast<int>(wait.count()));
    // A pass that comes late during an outage found the job standing still (a busy
    // machine): a stream back from the outage had no turn to deliver meanwhile, and this
    // one would be filled on, past where that stream came. It looks again once it had one.
    if (!others && info.filled && came_late(info, now) && !std::exchange(info.deferred, true))
        return arm(info, static_cast<int>(confirm_wait().count()));
    info.deferred = false;
    if (!others && info.filled)
        if (auto const wait = coming_back(info, now); wait > std::chrono::milliseconds::zero())
            return arm(info, static_cast<int>(wait.count()));
    // An outage begins only when the source itself is silent, not the pipeline that
    // brings it here: a loaded machine that did not run its threads for a while holds
    // a live source's packets on the way, and they come in order once it runs again.
    if (!others && !info.filled) {
        if (auto const wait = unconfirmed(info, now); wait > std::chrono::milliseconds::zero())
            return arm(info, static_cast<int>(wait.count()));
        info.confirming.reset();
    }
    // While others deliver, the next pass comes once they too would be silent, so that a
    // source gone is filled on time.
    arm(info, others
                  ? static_cast<int>(std::clamp<int64_t>(
                        std::chrono::ceil<std::chrono::milliseconds>(others->until - now).count() + 1, 1, _timeout_ms))
                  : _timeout_ms);
    if (info.ts_step <= 0)
        return;
    auto const tb = info.si->tb();
    double target;
    if (others) {
        // Another stream of the channel still delivers: the source is there, and this
        // stream's packets may only be held up behind it (its decoder waits for room that
        // the other stream's slow output takes). It is missing only once the others are a
        // timeout past it, and is filled up to there, never into time its packets may
        // still bring; such a fill is not an outage and moves no timeline at its end.
        target = others->end_s * tb.denominator() / tb.numerator() - timeout_in(tb);
        // Held up behind a stream back from the same outage: its packets are due at the
        // return point, where it was filled to; if they never come, it is filled as above.
        if (info.filled && _rejoin_s && others->end_s < *_rejoin_s + rejoin_timeouts * _timeout_ms / 1000.0)
            target = std::min(target, rejoin_slot(info));
        if (info.expected_ts >= target)
            return;
    } else {
        std::chrono::duration<double> const silence = now - info.silent_since;
        target = info.silence_ts + silence.count() * tb.denominator() / tb.numerator();
    }
    log(log_fillgap, INFO, info.si->name(), ": no packets for ", _timeout_ms, "ms, filling from ",
        trunc_ts(info.expected_ts), " till ", trunc_ts(target), " (", seconds_of(target - info.expected_ts, tb), "s)");
    // A new outage: its return is another, which takes back nothing of the last.
    if (!others && !info.filled && info.expected_ts < target) {
        _shift.keep();
        _rejoin_s.reset();
    }
    int const count = fill_up_to(info, target);
    info.filled = info.filled || (count > 0 && !others);
    log(log_fillgap, INFO, info.si->name(), ": passed ", count, " packets, left ", info.expected_ts - target);
    if (others)
        return;
    // The whole channel is filled to the same time, whichever timer came last: at the
    // return, a stream still silent is then where the first one back came, not up to a
    // pass ahead of it (which its packets would come behind, moving the channel again).
    double const at = seconds_of(target, tb);
    for (auto& [name, other] : _info_by_streamname) {
        if (&other == &info || other.ts_step <= 0 || other.ended)
            continue;
        auto const otb = other.si->tb();
        if (fill_up_to(other, at * otb.denominator() / otb.numerator()) > 0)
            other.filled = true;
    }
}

// The source is silent once the reader of the channel's input has waited a timeout for
// it (without a reader that tells, as of a file, once nothing came here for a timeout). Then the same
// wait is looked at again a moment later, by a pass that comes on time: when the job
// itself stood still, the timer's pass may run before the reader, whose input waits for
// it, and the pipeline behind, which holds what it read, had their turn. Nor is it silent
// while what it sent waits in the reader's input (a UDP socket's receive queue): on a
// machine so loaded that the thread taking it had no turn, the reader waits as long as
// for a source gone, the filter's own passes on time; so too while the reader's thread,
// runnable at both ends of the confirmation, had too few turns over it (the bytes have
// passed into its input's own buffers). What the source gives but never reaches here
// (pictures its decoder cannot decode, bytes never read) is not held up: after
// held_timeouts, the channel counts as silent all the same, however late the passes.
std::chrono::milliseconds FillGap::unconfirmed(FillGapInfo& info, std::chrono::steady_clock::time_point now) const {
    using std::chrono::milliseconds;
    auto const timeout = milliseconds(_timeout_ms);
    auto arrival = reader_of(info);
    if (arrival && now - info.seen_at >= held_timeouts * timeout) {
        if (!arrival->waiting_since() || now - *arrival->waiting_since() < timeout || arrival->backlog() > 0 ||
            info.reader_starved)
            utility::logger::limited(log_fillgap, WARNING, this->name(), ": ", info.si->name(), ": nothing came for ",
                                     held_timeouts * _timeout_ms, " ms while the source delivered; filled");
        arrival.reset();
    }
    milliseconds const confirm = confirm_wait();
    auto since = arrival ? arrival->waiting_since() : std::optional(info.seen_at);
    // A pass that comes late found the job standing still, and its reader with it: the
    // reader's wait counts from now, so that it has a whole timeout to run again.
    if (arrival && since && came_late(info, now))
        since = std::max(*since, now);
    // What the source sent waits in the reader's input: the reader's wait says nothing of
    // the source.
    if (arrival && since && now - *since >= timeout)
        if (size_t const queued = arrival->backlog(); queued > 0) {
            log(log_fillgap, INFO, info.si->name(), ": no packets for ", _timeout_ms, "ms, its reader waiting, but ",
                queued, " bytes of its source wait in its input; not filled");
            info.confirming.reset();
            return confirm;
        }
    if (!since || now - *since < timeout) {
        log(log_fillgap, INFO, info.si->name(), ": no packets for ", _timeout_ms,
            "ms, but its source delivers; not filled");
        info.confirming.reset();
        return since ? std::chrono::ceil<milliseconds>(timeout - (now - *since)) : timeout;
    }
    if (info.confirming == since && !came_late(info, now)) {
        if (arrival && reader_starved(info, *arrival))
            return confirm;
        // The reader may have had its turn and taken its input while its thread was looked
        // at: a thread let run ran enough not to count as starved, or is done and gone.
        if (arrival && arrival->waiting_since() != since) {
            info.confirming.reset();
            return confirm;
        }
        log(log_fillgap, INFO, info.si->name(), ": its source gave nothing for ",
            std::chrono::duration_cast<milliseconds>(now - *since).count(), " ms",
            arrival ? ", its reader waiting" : "", "; the pass came ",
            std::chrono::duration_cast<milliseconds>(now - info.due).count(), " ms after it was due");
        return milliseconds::zero();
    }
    info.confirming = since;
    info.readers_at.clear();
    if (arrival)
        info.readers_at = readers_now(*arrival);
    return confirm;
}

// A reader that waits a timeout for its input while its thread is runnable and gets no
// turn has the source's bytes already in its input's own buffers (FFmpeg's, out of the
// kernel's sight) on a machine saturated by other work: the source delivers.
bool FillGap::reader_starved(FillGapInfo& info, SourceArrival const& arrival) const {
    auto const from = std::exchange(info.readers_at, readers_now(arrival));
    for (auto const& reader : info.readers_at) {
        pid_t const thread = reader.first;
        auto const& to = reader.second;
        auto const start = std::find_if(from.begin(), from.end(), [&](auto const& f) { return f.first == thread; });
        if (start == from.end() || !ThreadTurns::starved(start->second, to))
            continue;
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        log(log_fillgap, INFO, info.si->name(), ": no packets for ", _timeout_ms,
            "ms, its reader waiting, but its thread ", thread, " ran ",
            duration_cast<milliseconds>(to.ran - start->second.ran).count(), " ms of ",
            duration_cast<milliseconds>(to.at - start->second.at).count(), " and waited ",
            duration_cast<milliseconds>(to.waited - start->second.waited).count(),
            " ms for a CPU, runnable; not filled");
        info.reader_starved = true;
        return true;
    }
    return false;
}

std::shared_ptr<SourceArrival const> FillGap::reader_of(FillGapInfo const& info) const {
    auto arrival = info.si->channel() ? info.si->channel()->arrival() : nullptr;
    return arrival && arrival->tells() ? arrival : nullptr;
}

// One stream of a channel silent here while another delivers is held up on the way, not
// gone, while its source's reader took its kind within a timeout: once a job that stood
// still runs again, the reader takes what waited in its input at once, and one decoder
// works through it slower than the other, longer than a timeout behind it on a loaded
// machine. So it is while the reader holds what it read (a full queue on the way) and
// when the pass came late (the reader has had no turn yet). After held_timeouts it is
// missing all the same, as are the pictures or sound a decoder never hands on.
std::chrono::milliseconds FillGap::held_up(FillGapInfo const& info, std::chrono::steady_clock::time_point now) const {
    using std::chrono::milliseconds;
    auto const timeout = milliseconds(_timeout_ms);
    auto const arrival = reader_of(info);
    if (!arrival || now - info.seen_at >= held_timeouts * timeout)
        return milliseconds::zero();
    if (came_late(info, now))
        return timeout;
    if (!arrival->waiting_since())
        return confirm_wait();
    auto const taken =
        arrival->taken(is_video(info.si.get()) ? SourceArrival::Media::pictures : SourceArrival::Media::sound);
    if (!taken || now - *taken >= timeout)
        return milliseconds::zero();
    log(log_fillgap, INFO, info.si->name(), ": no packets for ", _timeout_ms,
        "ms while the channel delivers, but its source gives them; not filled");
    return std::chrono::ceil<milliseconds>(timeout - (now - *taken));
}

// A source back from an outage is on the air from its first packet here, but on the way
// its packets may be held for a while: TSNormalizer confirms a source that started again
// over a second of its packets, a decoder waits for a key frame. While its reader takes
// this stream's kind again and waits no timeout for its input, or what the source sent
// waits in the reader's input (its thread had no turn), the fill stops, so that what
// comes back follows on from where the fill was, not after a second fill; after
// held_timeouts since, what never comes here is filled all the same.
std::chrono::milliseconds FillGap::coming_back(FillGapInfo& info, std::chrono::steady_clock::time_point now) const {
    using std::chrono::milliseconds;
    auto const timeout = milliseconds(_timeout_ms);
    auto const arrival = reader_of(info);
    if (!arrival)
        return milliseconds::zero();
    auto const waiting = arrival->waiting_since();
    auto const taken =
        arrival->taken(is_video(info.si.get()) ? SourceArrival::Media::pictures : SourceArrival::Media::sound);
    bool const silent = (waiting && now - *waiting >= timeout) || !taken || now - *taken >= timeout;
    size_t const queued = silent ? arrival->backlog() : 0;
    if (silent && queued == 0) {
        info.back_at.reset();
        return milliseconds::zero();
    }
    if (!info.back_at) {
        info.back_at = now;
        if (queued > 0)
            log(log_fillgap, INFO, info.si->name(), ": ", queued,
                " bytes of its source wait in its reader's input; not filled");
        else
            log(log_fillgap, INFO, info.si->name(),
                ": its source delivers again, its packets are on the way; not filled");
    }
    if (now - *info.back_at >= held_timeouts * timeout)
        return milliseconds::zero();
    return confirm_wait();
}

std::chrono::milliseconds FillGap::confirm_wait() const {
    return std::max(std::chrono::milliseconds(_timeout_ms) / confirm_parts, std::chrono::milliseconds(1));
}

bool FillGap::came_late(FillGapInfo const& info, std::chrono::steady_clock::time_point now) const {
    return now - info.due >= confirm_wait();
}

int FillGap::fill_up_to(FillGapInfo& info, double target) {
    bool const picture = info.plug && !info.plug->empty();
    int count = 0;
    for (; info.expected_ts < target; ++count) {
        ++info.lost_count;
        ts_type const dts = trunc_ts(info.expected_ts);
        pass_command(picture ? still(info, dts) : repeat(info, dts));
        info.expected_ts += info.ts_step;
    }
    return count;
}

void FillGap::handler(const command::EndOfStream* eos) {
    if (auto const si = eos->stream())
        if (auto const it = _info_by_streamname.find(si->name()); it != _info_by_streamname.end()) {
            ++it->second.armed;
            it->second.guard.cancel();
            it->second.ended = true;
        }
    pass_command(eos);
}

void FillGap::default_handler(const MessageBase* m) {
    pass_command(m);
}

// Reading the report resets the counters. Each stream is one key under its whole name:
// the names after AVRenum hold dots, which a path would take apart into nested objects.
std::string FillGap::report() {
    boost::property_tree::ptree tree;
    {
        std::lock_guard lock(_mx);
        for (auto& [name, info] : _info_by_streamname)
            tree.push_back({name, boost::property_tree::ptree(std::to_string(info.lost_count.exchange(0)))});
    }
    tree.put("time", local_time_text());
    std::ostringstream os;
    boost::property_tree::write_json(os, tree, true);
    return os.str();
}

void FillGap::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3 || srv->path_element(2) != "lost")
        return Filter::on_http(srv);
    auto const body = report();
    utility::http::Response r;
    r.setStatus(200, "OK");
    r.setHeader("Content-Type", "application/json");
    r.send(body.data(), body.size());
    srv->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
