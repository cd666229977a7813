// DropPoint: where what a live source sends beyond the job's pace is dropped, in whole GOPs, in front of its decoders.
#include "tessaline/droppoint.hpp"

#include <algorithm>
#include <iomanip>
#include <set>
#include <sstream>

#include "tessaline/analyzer.hpp"
#include "tessaline/avaudiodecoder.hpp"
#include "tessaline/avvideodecoder.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/hw/hwdecoder.hpp"
#include "tessaline/hw/hwopaquedecoder.hpp"
#include "tessaline/stopper.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/avutil.h>
}

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_drop("droppoint");

bool is_video_decoder(Filter const& f) {
    return dynamic_cast<AVVideoDecoder const*>(&f) || dynamic_cast<HWVideoDecoder const*>(&f) ||
           dynamic_cast<HWOpaqueVideoDecoder const*>(&f);
}

bool is_decoder(Filter const& f) {
    return is_video_decoder(f) || dynamic_cast<AVAudioDecoder const*>(&f);
}

double seconds_of(DropPoint::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string tenths(double seconds) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << seconds;
    return out.str();
}

std::vector<boost::shared_ptr<Filter>> outputs_of(Filter const& f) {
    std::vector<boost::shared_ptr<Filter>> out;
    for (auto const& next : f.outputs())
        if (auto filter = boost::dynamic_pointer_cast<Filter>(next))
            out.push_back(std::move(filter));
    return out;
}

// Every filter reachable from the source, in the order met; when decoders_only, the search
// goes no further than the first decoder of each path and keeps only decoders.
std::vector<boost::weak_ptr<Filter>> downstream(Filter const& source, bool decoders_only) {
    std::vector<boost::weak_ptr<Filter>> found;
    std::set<Filter const*> met{&source};
    std::vector<boost::shared_ptr<Filter>> next = outputs_of(source);
    for (size_t i = 0; i < next.size(); ++i) {
        auto const f = next[i];
        if (!met.insert(f.get()).second)
            continue;
        bool const decoder = is_decoder(*f);
        if (!decoders_only || decoder)
            found.push_back(f);
        if (decoders_only && decoder)
            continue;
        for (auto& after : outputs_of(*f))
            next.push_back(std::move(after));
    }
    return found;
}

}  // namespace

bool DropPoint::live(std::string const& url) {
    for (char const* scheme : {"udp://", "rtp://", "srt://", "rist://", "tcp://"})
        if (url.rfind(scheme, 0) == 0)
            return true;
    return false;
}

void DropPoint::place(Filter& source) {
    Filter::fed_by_live_source();
    auto const decoders = downstream(source, true);
    if (decoders.empty())
        return;
    auto const watched = downstream(source, false);
    auto const point = std::make_shared<DropPoint>(source.name(), decoders, watched);
    std::string names;
    for (auto const& weak : decoders)
        if (auto decoder = weak.lock(); decoder && decoder->set_drop_point(point))
            names += (names.empty() ? "" : ", ") + decoder->name();
    for (auto const& weak : watched)
        if (auto f = weak.lock())
            f->watch_busy();
    utility::logger::log(log_drop, utility::logger::NOTICE, source.name(),
                         ": a live source; what the job cannot take in time is dropped in front of ", names);
}

DropPoint::DropPoint(std::string source, std::vector<boost::weak_ptr<Filter>> decoders,
                     std::vector<boost::weak_ptr<Filter>> watched)
    : _source(std::move(source)),
      _decoders(std::move(decoders)),
      _watched(std::move(watched)),
      _decided(remembered),
      _next_report(Clock::now() + report_interval),
      _last_report(Clock::now()),
      _busy_at_report(_watched.size()) {}

DropPoint::~DropPoint() {
    if (_dropped.gops || _dropped.sound_packets)
        utility::logger::log(log_drop, utility::logger::WARNING, _source, ": ", _dropped.gops,
                             " GOPs dropped in front of the decoders in all (", _dropped.video_packets,
                             " video packets, ", _dropped.sound_packets, " sound packets)");
}

DropPoint::Dropped DropPoint::dropped() const {
    std::lock_guard lock(_mx);
    return _dropped;
}

bool DropPoint::admit(MessageBase const& m) {
    auto const* packet = dynamic_cast<command::MediaPacket const*>(&m);
    if (!packet)
        return true;
    std::lock_guard lock(_mx);
    for (auto const& [decided, pass] : _decided)
        if (decided.get() == &m)
            return pass;
    auto const now = Clock::now();
    bool const pass = decide(*packet, now);
    _decided[_next_decided] = {boost::intrusive_ptr<const MessageBase>(&m), pass};
    _next_decided = (_next_decided + 1) % remembered;
    if (now >= _next_report)
        report(now);
    return pass;
}

namespace {

// How long a message now waits from the filter's door to the end of the slowest branch
// after it: pictures wait in every queue from the decoder to the encoders. At each, the
// longer of how long its oldest message has waited and what the messages it holds will
// take at its pace: small raw pictures fill a queue's byte budget with seconds of them,
// which its oldest shows only once they have waited. Watchers, which let nothing wait,
// are left out.
DropPoint::Clock::duration waiting_from(Filter const& f, DropPoint::Clock::time_point now,
                                        std::set<Filter const*>& met) {
    if (!met.insert(&f).second || dynamic_cast<flowassembler::Stopper const*>(&f) || dynamic_cast<Analyzer const*>(&f))
        return {};
    DropPoint::Clock::duration after{};
    for (auto const& next : outputs_of(f))
        after = std::max(after, waiting_from(*next, now, met));
    return std::max<DropPoint::Clock::duration>(f.queue_age(now), f.expected_wait()) + after;
}

// What a message that a filter passes on now will wait on the slowest branch after it.
DropPoint::Clock::duration waiting_after(Filter const& f, DropPoint::Clock::time_point now) {
    std::set<Filter const*> met{&f};
    DropPoint::Clock::duration after{};
    for (auto const& next : outputs_of(f))
        after = std::max(after, waiting_from(*next, now, met));
    return after;
}

}  // namespace

// Where there is video, its decoders tell: the sound waits for the pictures further on
// (where they are cut into segments together), so its decoder lags when they do, and
// drops that cut the pictures' lag cut the sound's.
DropPoint::Clock::duration DropPoint::behind(Clock::time_point now) const {
    Clock::duration longest{};
    bool const video = std::any_of(_decoders.begin(), _decoders.end(), [](auto const& weak) {
        auto const decoder = weak.lock();
        return decoder && is_video_decoder(*decoder);
    });
    for (auto const& weak : _decoders)
        if (auto decoder = weak.lock(); decoder && (!video || is_video_decoder(*decoder))) {
            std::set<Filter const*> met;
            longest = std::max(longest, waiting_from(*decoder, now, met));
        }
    return longest + _arrival_late;
}

// How late the packets come to the doors: a job that falls behind may hold them up before
// they reach them (a branch that waits for the pictures holds up its sender). Packets that
// keep coming are measured against the earliest of them, by their times; after a pause of
// the source they are measured afresh. That earliest moves later by at most drift_allowed
// of the time that passes: a sender whose clock runs slow, or whose times step back a
// little, is not taken for a job that holds it up, for ever after.
void DropPoint::note_arrival(double time, Clock::time_point now) {
    double const at = seconds_of(now.time_since_epoch());
    double const offset = at - time;
    if (!_last_arrival || now - *_last_arrival > pause_limit || !_earliest_offset)
        _earliest_offset = offset;
    else
        _earliest_offset = std::min(offset, *_earliest_offset + drift_allowed * seconds_of(now - *_last_arrival));
    _last_arrival = now;
    _arrival_late =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset - *_earliest_offset));
}

// How late a packet of that time is now, against the earliest arrivals known now: the
// packets FFmpeg hands at once at the start of a live source came seconds after they were
// sent, which only the packets after them show.
DropPoint::Clock::duration DropPoint::late_now(double time, Clock::time_point now) const {
    if (!_earliest_offset)
        return {};
    double const late = seconds_of(now.time_since_epoch()) - time - *_earliest_offset;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(late, 0.0)));
}

bool DropPoint::decide(command::MediaPacket const& p, Clock::time_point now) {
    auto const stream = p.stream();
    std::optional<double> time;
    if (p.dts() != AV_NOPTS_VALUE)
        time = static_cast<double>(tsconvert::to_us(p.dts(), stream->tb())) / 1e6;
    if (time && is_audio_or_video(stream.get()))
        note_arrival(*time, now);
    if (is_video(stream.get()))
        return decide_video(stream->name(), p.is_keyframe(), time, now);
    if (is_audio(stream.get()))
        return decide_sound(time, now);
    return true;
}

// A GOP is dropped whole: the decision is taken at its key frame.
bool DropPoint::decide_video(std::string const& stream, bool key, std::optional<double> time, Clock::time_point now) {
    if (!_leading)
        _leading = stream;
    bool const leads = stream == *_leading;
    bool& dropping = _video_dropping[stream];
    if (key) {
        auto const late = behind(now);
        _worst_behind = std::max(_worst_behind, late);
        bool const drops = late > behind_limit;
        if (leads && drops && !dropping)
            _dropping_from = time;
        if (leads && !drops && dropping) {
            if (_dropping_from && time)
                _last_dropped = std::make_pair(*_dropping_from, *time);
            _dropping_from.reset();
        }
        dropping = drops;
        if (drops) {
            ++_dropped.gops;
            utility::logger::limited(log_drop, utility::logger::WARNING, _source, ": ", tenths(seconds_of(late)),
                                     " s behind real time: a GOP of ", stream, " dropped in front of the decoders, ",
                                     _dropped.gops, " GOPs so far");
        }
    }
    if (dropping)
        ++_dropped.video_packets;
    return !dropping;
}

// What a job far beyond its CPU took in before it fell behind (FFmpeg hands several seconds
// at once at the start of a live source) would keep it behind for many times as long: a
// GOP of the leading video goes whole too when, at its key frame, how late that picture
// is now (by its wait at the door, or by its time against the earliest arrivals) and
// what the pictures after the decoder now wait add up past behind_limit. The sound of its
// span has mostly been decoded by then.
bool DropPoint::still_wanted(MessageBase const& m, Clock::time_point came, Filter const& decoder) {
    auto const* p = dynamic_cast<command::MediaPacket const*>(&m);
    if (!p || !is_video(p->stream().get()))
        return true;
    std::lock_guard lock(_mx);
    if (!_leading || p->stream()->name() != *_leading)
        return true;
    bool& dropping = _stale_dropping[&decoder];
    if (p->is_keyframe()) {
        auto const now = Clock::now();
        auto at_door = now - came;
        if (p->dts() != AV_NOPTS_VALUE)
            at_door = std::max(at_door,
                               late_now(static_cast<double>(tsconvert::to_us(p->dts(), p->stream()->tb())) / 1e6, now));
        auto const late = at_door + waiting_after(decoder, now);
        dropping = late > behind_limit;
        if (dropping) {
            ++_dropped.gops;
            utility::logger::limited(log_drop, utility::logger::WARNING, _source, ": a GOP of ", *_leading,
                                     " would wait ", tenths(seconds_of(late)), " s from the door of ", decoder.name(),
                                     " on: dropped, ", _dropped.gops, " GOPs so far");
        }
    }
    if (dropping)
        ++_dropped.video_packets;
    return !dropping;
}

// The sound of a dropped GOP's span goes with it; without video, each sound packet is
// decided on its own.
bool DropPoint::decide_sound(std::optional<double> time, Clock::time_point now) {
    bool drop;
    if (!_leading) {
        auto const late = behind(now);
        _worst_behind = std::max(_worst_behind, late);
        drop = late > behind_limit;
        if (drop)
            utility::logger::limited(log_drop, utility::logger::WARNING, _source, ": ", tenths(seconds_of(late)),
                                     " s behind real time: sound dropped in front of the decoders");
    } else if (!time) {
        drop = _dropping_from.has_value();
    } else {
        drop = (_dropping_from && *time >= *_dropping_from) ||
               (_last_dropped && *time >= _last_dropped->first && *time < _last_dropped->second);
    }
    if (drop)
        ++_dropped.sound_packets;
    return !drop;
}

void DropPoint::report(Clock::time_point now) {
    auto const window = now - _last_report;
    uint64_t const gops = _dropped.gops - _reported_gops;
    auto const [module, busy] = slowest(now);
    if (_worst_behind > behind_limit || gops) {
        utility::logger::log(log_drop, utility::logger::WARNING, _source, ": the channel fell up to ",
                             tenths(seconds_of(_worst_behind)),
                             " s behind real time in front of the decoders in the last ", tenths(seconds_of(window)),
                             " s; the slowest module is ", module, " (busy ", static_cast<int>(busy * 100 + 0.5),
                             " % of the time); ", gops, " GOPs dropped in that time, ", _dropped.gops, " in all");
        _said_behind = true;
    } else if (_said_behind) {
        utility::logger::log(log_drop, utility::logger::NOTICE, _source,
                             ": the channel keeps up with real time again; ", _dropped.gops, " GOPs dropped in all");
        _said_behind = false;
    }
    _reported_gops = _dropped.gops;
    _worst_behind = {};
    _last_report = now;
    _next_report = now + report_interval;
}

std::pair<std::string, double> DropPoint::slowest(Clock::time_point now) {
    double const window = seconds_of(now - _last_report);
    std::pair<std::string, double> most{"none", 0.0};
    for (size_t i = 0; i < _watched.size(); ++i) {
        auto const f = _watched[i].lock();
        if (!f)
            continue;
        auto const busy = f->busy();
        double const part = window > 0 ? std::chrono::duration<double>(busy - _busy_at_report[i]).count() / window : 0;
        _busy_at_report[i] = busy;
        if (part > most.second)
            most = {f->name(), std::min(part, 1.0)};
    }
    return most;
}

}  // namespace zq::korvalis::tessaline
