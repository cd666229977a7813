// DropPoint: where what a live source sends beyond the job's pace is dropped, in whole GOPs, in front of its decoders.
#include "tessaline/droppoint.hpp"

#include <algorithm>
#include <set>

#include "tessaline/analyzer.hpp"
#include "tessaline/avaudiodecoder.hpp"
#include "tessaline/avvideodecoder.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/hw/hwdecoder.hpp"
#include "tessaline/hw/hwopaquedecoder.hpp"
#include "tessaline/stopper.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

extern "C" {
#include <libavutil/avutil.h>
}

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_drop("droppoint");

// A sender whose clock runs slower than this machine's, by up to this part, is not taken
// for a job that falls behind.
constexpr double drift_allowed = 0.01;

// The part of a dropped GOP's span by which the wait after the door must fall for the drop
// to count as shortening it.
constexpr double shortened_part = 0.25;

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

DropPoint::Clock::duration duration_of(double seconds) {
    return std::chrono::duration_cast<DropPoint::Clock::duration>(std::chrono::duration<double>(seconds));
}

std::vector<boost::shared_ptr<Filter>> outputs_of(Filter const& f) {
    std::vector<boost::shared_ptr<Filter>> out;
    for (auto const& next : f.outputs())
        if (auto filter = boost::dynamic_pointer_cast<Filter>(next))
            out.push_back(std::move(filter));
    return out;
}

// What a message that a filter passes on now will wait on the slowest branch after it. All
// that is queued or in hand on the way up to a module goes through that module first, at
// the pace it has had of late: a slow encoder takes the pictures waiting at the scaler in
// front of it at its own pace, not the scaler's. What is ahead is counted in the units of
// the module that takes it: each module passes on what it took at its own ratio, so the
// packets in front of one that makes a slice of a GOP's are a few slices to the next.
// Watchers, which let nothing wait, are left out.
DropPoint::Clock::duration waiting_after(Filter const& f, std::set<Filter const*>& met, double ahead) {
    DropPoint::Clock::duration after{};
    for (auto const& next : outputs_of(f))
        if (met.insert(next.get()).second && !dynamic_cast<flowassembler::Stopper const*>(next.get()) &&
            !dynamic_cast<Analyzer const*>(next.get())) {
            double const here = ahead + static_cast<double>(next->waiting());
            after = std::max({after,
                              std::chrono::duration_cast<DropPoint::Clock::duration>(
                                  here * std::chrono::duration<double, std::nano>(next->time_per_message())),
                              waiting_after(*next, met, here * next->passed_per_taken())});
        }
    return after;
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

// How long one picture of a video stream lasts; 0 when its rate is unknown.
double DropPoint::picture_seconds(command::StreamInfo const& stream) {
    auto const* video = video_of(&stream);
    if (!video || video->fps().numerator() <= 0 || video->fps().denominator() <= 0)
        return 0;
    return static_cast<double>(video->fps().denominator()) / video->fps().numerator();
}

bool DropPoint::live(std::string const& url) {
    for (char const* scheme : {"udp://", "rtp://", "srt://", "rist://", "tcp://"})
        if (url.rfind(scheme, 0) == 0)
            return true;
    return false;
}

std::shared_ptr<DropPoint> DropPoint::place(Filter& source) {
    Filter::fed_by_live_source();
    auto const decoders = downstream(source, true);
    if (decoders.empty())
        return nullptr;
    auto const watched = downstream(source, false);
    auto const point = std::make_shared<DropPoint>(source.name(), watched);
    std::string names;
    for (auto const& weak : decoders)
        if (auto decoder = weak.lock(); decoder && decoder->set_drop_point(point))
            names += (names.empty() ? "" : ", ") + decoder->name();
    for (auto const& weak : watched)
        if (auto f = weak.lock())
            f->watch_busy();
    utility::logger::log(log_drop, utility::logger::NOTICE, source.name(),
                         ": a live source; what the job cannot take in time is dropped in front of ", names);
    return point;
}

DropPoint::DropPoint(std::string source, std::vector<boost::weak_ptr<Filter>> watched)
    : _source(std::move(source)),
      _watched(std::move(watched)),
      _next_report(Clock::now() + report_interval),
      _last_report(Clock::now()),
      _busy_at_report(_watched.size()) {}

DropPoint::~DropPoint() {
    tell_totals();
}

void DropPoint::tell_totals() {
    std::lock_guard lock(_mx);
    if (std::exchange(_told_totals, true))
        return;
    if (_dropped.gops || _dropped.sound_packets)
        utility::logger::log(log_drop, utility::logger::WARNING, _source, ": ", _dropped.gops,
                             " GOPs dropped in front of the decoders in all (", _dropped.video_packets,
                             " video packets, ", _dropped.sound_packets, " sound packets); the output was up to ",
                             ext::seconds_text(seconds_of(std::max(_worst_ever, _worst_output_ever))),
                             " s behind real time");
}

bool DropPoint::take(MessageBase const& m, Filter const& filter, Clock::duration idle, Clock::time_point now) {
    if (!dynamic_cast<command::MediaPacket const*>(&m))
        return take(m, filter, idle, {}, now);
    // The picture of this packet waits at each module for what is ahead of it, for itself
    // and, for its slice to leave the encoders, for the picture after it.
    std::set<Filter const*> met{&filter};
    return take(m, filter, idle, waiting_after(filter, met, 2), now);
}

bool DropPoint::take(MessageBase const& m, Filter const& filter, Clock::duration idle, Clock::duration after,
                     Clock::time_point now) {
    if (dynamic_cast<command::StreamInfo const*>(&m)) {
        // The decoder opens anew: what it takes while it does says nothing of the job's pace.
        std::lock_guard lock(_mx);
        std::erase_if(_lanes, [&](auto const& lane) { return lane.first.first == &filter; });
        return true;
    }
    auto const* packet = dynamic_cast<command::MediaPacket const*>(&m);
    if (!packet)
        return true;
    auto const stream = packet->stream();
    bool const video = is_video(stream.get());
    // A decoder only passes by the packets of the other kind.
    if ((!video && !is_audio(stream.get())) || video != is_video_decoder(filter))
        return true;
    std::optional<double> time;
    if (packet->dts() != AV_NOPTS_VALUE)
        time = static_cast<double>(tsconvert::to_us(packet->dts(), stream->tb())) / 1e6;
    std::lock_guard lock(_mx);
    auto& lane = _lanes[{&filter, stream->name()}];
    if (time)
        measure(lane, *time, now, idle);
    lane.after = after;
    bool const pass = video
                          ? take_video(lane, stream->name(), packet->is_keyframe(), time, picture_seconds(*stream), now)
                          : take_sound(lane, time, now);
    if (now >= _next_report)
        report(now);
    return pass;
}

// A packet taken later than the most punctual one, by its time, shows how far the channel
// fell behind since. After a pause of the source (the decoder waited that long with nothing
// queued) the lateness is the source's doing, not the job's, and so is a step back
// of the timeline (a loop, a return with its clock back). What came in a burst (FFmpeg
// hands the seconds it probed at once) is taken earlier and earlier by its time, and
// measures from the last of it. A packet the decoder waited for came later than the one
// before by the source's doing: what the measure gained there is the source's lateness
// (a source that sends slower than its timestamps gains it at every packet), and what it
// gains while packets wait at the door is the job's. Lateness worked off goes from the
// job's first.
void DropPoint::measure(Lane& lane, double time, Clock::time_point now, Clock::duration idle) {
    double const offset = seconds_of(now.time_since_epoch()) - time;
    // A worker hands each message of the batch it took after a wait with that wait: only a
    // lane's first packet after it follows the wait, and the job falls behind over the rest.
    bool const waited_for = idle > Clock::duration{} && now - lane.last_taken >= idle;
    bool const paused = waited_for && idle >= pause_limit;
    lane.based_afresh = paused || !lane.base || (lane.last_time && time < *lane.last_time);
    if (lane.based_afresh)
        lane.base = offset;
    else
        lane.base = std::min(offset, *lane.base + drift_allowed * seconds_of(now - lane.last_taken));
    lane.last_time = time;
    lane.last_taken = now;
    auto const before = lane.behind;
    lane.behind = duration_of(offset - *lane.base);
    if (lane.based_afresh)
        lane.source_late = {};
    else if (waited_for)
        lane.source_late = std::clamp(lane.source_late + (lane.behind - before), Clock::duration{}, lane.behind);
    else
        lane.source_late = std::min(lane.source_late, lane.behind);
}

// How far behind the channel is: as far as the most behind of its decoders (of those that
// took a packet of late: a stream may end), with what their pictures wait after them. The
// output is that far behind real time; what counts towards dropping leaves out what the
// source delivered late. The channel counts as behind once it has been more than
// behind_limit behind for sustained by the job's own doing: one slow moment (a decoder or
// encoder opening, a GOP that took long) is not.
bool DropPoint::channel_behind(Clock::time_point now, bool deciding, std::optional<double> time) {
    Clock::duration output{};
    Clock::duration most{};
    Clock::duration door{};
    Clock::duration after{};
    for (auto const& [key, lane] : _lanes)
        if (now - lane.last_taken < report_interval) {
            output = std::max(output, lane.behind + lane.after);
            most = std::max(most, lane.behind - lane.source_late + lane.after);
            door = std::max(door, lane.behind - lane.source_late);
            after = std::max(after, lane.after);
        }
    _behind = output;
    _job_behind = most;
    _worst_behind = std::max(_worst_behind, output);
    _worst_ever = std::max(_worst_ever, output);
    if (_after_floor && after <= behind_limit - catch_up)
        _after_floor.reset();
    // Once dropping, it goes on until the channel is back within catch_up of the limit:
    // stopping at the limit would keep it hovering there, as far behind as it may be.
    if (_catching_up) {
        bool stop = most <= behind_limit - catch_up;
        if (!stop && deciding) {
            // Once the door has caught up, a GOP dropped should have let the modules after
            // it work off a good part of its span; what they still hold is not shortened
            // by dropping more.
            if (_last_drop && door <= behind_limit - catch_up) {
                double const span = time && _last_drop->time ? std::max(*time - *_last_drop->time, 0.0) : 0.0;
                if (seconds_of(_last_drop->after - after) < shortened_part * span || span == 0.0) {
                    stop = true;
                    _after_floor = after;
                }
            }
            if (!stop)
                _last_drop = AtDrop{after, time};
        }
        if (stop) {
            _catching_up = false;
            _over_since.reset();
            _last_drop.reset();
        }
        return _catching_up;
    }
    // Of the wait after the door, only what grew beyond the part dropping could not shorten counts.
    auto const counted = most - (_after_floor ? std::min(after, *_after_floor) : Clock::duration{});
    _worst_counted = std::max(_worst_counted, counted);
    if (counted <= behind_limit)
        _over_since.reset();
    else if (!_over_since)
        _over_since = now;
    _catching_up = _over_since && now - *_over_since >= sustained;
    if (_catching_up && deciding)
        _last_drop = AtDrop{after, time};
    return _catching_up;
}

// A GOP is dropped whole: the decision is taken at its key frame.
bool DropPoint::take_video(Lane& lane, std::string const& stream, bool key, std::optional<double> time,
                           double picture_s, Clock::time_point now) {
    if (!_leading)
        _leading = stream;
    bool const leads = stream == *_leading;
    bool const behind = channel_behind(now, key && leads, time);
    if (leads && time) {
        // A GOP dropped goes up to the next key frame, expected as far on as the last one.
        if (key) {
            _dropped_gop_end.reset();
            if (behind && _last_key && *time > *_last_key)
                _dropped_gop_end = *time + (*time - *_last_key);
            _last_key = time;
        }
        _decided_to = std::max(*time + picture_s, _dropped_gop_end.value_or(0.0));
    }
    if (key && leads) {
        // No output comes of the span dropped so far: the output is that much further behind.
        if (_dropping_from && time) {
            auto const output = _behind + duration_of(std::max(*time - *_dropping_from, 0.0));
            _worst_behind = std::max(_worst_behind, output);
            _worst_ever = std::max(_worst_ever, output);
        }
        // After the encoders, a GOP kept leaves in a slice only with the next key frame kept, and
        // that slice lasts up to it, over the GOPs dropped between: until this one is through,
        // the output ends at the key frame kept before. A GOP kept alone between drops waits for
        // the end of the drops after it.
        if (lane.based_afresh)
            _output_to.reset();
        if (_output_to && time) {
            auto const output = _behind + duration_of(std::max(*time - *_output_to, 0.0));
            _worst_output = std::max(_worst_output, output);
            _worst_output_ever = std::max(_worst_output_ever, output);
        }
        if (!behind)
            _output_to = time;
        // The span ends at a key frame kept, whichever lane of the decoder took the one
        // that began it (a decoder that opens anew starts a lane afresh).
        if (behind && !_dropping_from)
            _dropping_from = time.value_or(lane.last_time.value_or(0));
        if (!behind && _dropping_from) {
            _dropped_spans.emplace_back(*_dropping_from, time.value_or(*_dropping_from));
            if (_dropped_spans.size() > spans_kept)
                _dropped_spans.pop_front();
            _dropping_from.reset();
        }
    }
    if (key) {
        lane.dropping = behind;
        if (behind) {
            ++_dropped.gops;
            utility::logger::limited(log_drop, utility::logger::WARNING, _source, ": ",
                                     ext::seconds_text(seconds_of(_behind)), " s behind real time: a GOP of ", stream,
                                     " dropped in front of the decoders, ", _dropped.gops, " GOPs so far");
        }
    }
    if (lane.dropping)
        ++_dropped.video_packets;
    return !lane.dropping;
}

// The sound of a dropped GOP's span goes with it, as far as the leading video has been
// decided: sound that reaches its decoder ahead of the pictures of its time (their decoder's
// queue is fuller) may belong to a GOP that is kept, and a GOP kept without its sound leaves
// a segment without sound. Without video, each sound packet is decided on its own.
bool DropPoint::take_sound(Lane& lane, std::optional<double> time, Clock::time_point now) {
    bool drop;
    if (!_leading) {
        drop = channel_behind(now, false, std::nullopt);
        if (drop)
            utility::logger::limited(log_drop, utility::logger::WARNING, _source, ": ",
                                     ext::seconds_text(seconds_of(_behind)),
                                     " s behind real time: sound dropped in front of the decoders");
    } else if (!time) {
        drop = _dropping_from.has_value();
    } else {
        drop = (_dropping_from && *time >= *_dropping_from && _decided_to && *time < *_decided_to) ||
               std::any_of(_dropped_spans.begin(), _dropped_spans.end(),
                           [&](auto const& span) { return *time >= span.first && *time < span.second; });
    }
    lane.dropping = drop;
    if (drop)
        ++_dropped.sound_packets;
    return !drop;
}

void DropPoint::report(Clock::time_point now) {
    auto const window = now - _last_report;
    uint64_t const gops = _dropped.gops - _reported_gops;
    auto const [module, busy] = slowest(now);
    // A channel whose own lateness is within the limit keeps up, however late its source, and
    // whatever waits after the door that dropping could not shorten.
    if (_worst_counted > behind_limit || gops) {
        utility::logger::log(log_drop, utility::logger::WARNING, _source, ": the output fell up to ",
                             ext::seconds_text(seconds_of(std::max(_worst_behind, _worst_output))),
                             " s behind real time in the last ", ext::seconds_text(seconds_of(window)),
                             " s; the slowest module is ", module, " (busy ", static_cast<int>(busy * 100 + 0.5),
                             " % of the time); ", gops, " GOPs dropped in that time, ", _dropped.gops, " in all");
        _said_behind = true;
    } else if (_said_behind) {
        // At the level its beginning was told at: a condition's end is read beside it.
        utility::logger::log(log_drop, utility::logger::WARNING, _source,
                             ": the channel keeps up with real time again; ", _dropped.gops, " GOPs dropped in all");
        _said_behind = false;
    }
    _reported_gops = _dropped.gops;
    _worst_behind = {};
    _worst_output = {};
    _worst_counted = {};
    _last_report = now;
    _next_report = now + report_interval;
    report_source(now);
}

void DropPoint::report_source(Clock::time_point now) {
    Clock::duration late{};
    for (auto const& [key, lane] : _lanes)
        if (now - lane.last_taken < report_interval)
            late = std::max(late, lane.source_late);
    if (late > behind_limit) {
        if (now < _next_source_report)
            return;
        utility::logger::log(log_drop, utility::logger::WARNING, _source,
                             ": the source sends slower than real time: its media comes ",
                             ext::seconds_text(seconds_of(late)),
                             " s later than its timestamps say; the channel follows at its pace, nothing is dropped "
                             "for it");
        _next_source_report = now + source_report_interval;
        _said_source_late = true;
    } else if (_said_source_late && late <= behind_limit - catch_up) {
        utility::logger::log(log_drop, utility::logger::WARNING, _source, ": the source sends on time again (",
                             ext::seconds_text(seconds_of(late)), " s late)");
        _said_source_late = false;
        _next_source_report = {};
    }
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
