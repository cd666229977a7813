// CueBlackout: the blackout opened by an out cue and closed by the in cue, kept across restarts in a cue file.
#include "tessaline/cueblackout.hpp"

#include <algorithm>
#include <limits>

#include <boost/property_tree/ptree.hpp>

extern "C" {
#include <libavutil/avutil.h>
}

#include "tessaline/fautils.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Cues are kept in a map ordered by stream time in microseconds, and each media packet is compared
// with the front of that map to decide whether it falls in a blackout. The first packet with a DTS
// ties stream time to the wall clock; from then on cues are also written to a JSON file in
// wall-clock time, from which a restarted run rebuilds the map. A timer closes a break whose in
// cue does not come. Timers and HTTP commands hand their changes of the map to the filter thread
// through schedule().
utility::logger::category log_cueblackout("cue_blackout");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

using ptree = boost::property_tree::ptree;

constexpr int64_t us_per_s = 1000000;
// MPEG timestamps have 33 bits, so at 90 kHz they wrap after about 26.5 hours; a replayed cue's
// time is cut to this range before it goes into its section.
constexpr uint64_t pts_mask = (uint64_t{1} << 33) - 1;
// Counted from the first packet with a DTS. The SCTE-35 stream has to be announced within this
// time, or send_restored_marks finds nowhere to send the marks.
constexpr int replay_delay_ms = 5000;

char const* edge_name(bool out) {
    return out ? "start" : "stop";
}

bool read_flag(ptree const& entry, char const* key) {
    return entry.get<bool>(key, BoolTranslator());
}

// A stored cue of the file; throws when a member is missing or does not convert.
std::pair<int64_t, CueBlackout::ExtendedCue> read_entry(ptree const& entry, bool extended) {
    CueBlackout::ExtendedCue cue;
    auto const time = entry.get<int64_t>("time");
    cue._out_of_network = read_flag(entry, "out_of_network");
    // A plain list holds only time and direction, and the other members keep their defaults. In an
    // extended list a missing member throws, and the caller skips that entry.
    if (extended) {
        cue._id = entry.get<uint32_t>("id");
        cue._should_blackout = read_flag(entry, "should_blackout");
        cue._should_playlist = read_flag(entry, "should_playlist");
        cue._mark = entry.get<std::string>("mark");
    }
    return {time, std::move(cue)};
}

// Writes the members that read_entry reads back, under the same names, so the two change together.
// The URLs are not written: a restored break has no plugs of its own.
ptree write_entry(int64_t time, CueBlackout::ExtendedCue const& cue, bool extended) {
    ptree entry;
    entry.put("time", time);
    entry.put("out_of_network", cue._out_of_network ? "true" : "false");
    if (extended) {
        entry.put("id", cue._id);
        entry.put("mark", cue._mark);
        entry.put("should_blackout", cue._should_blackout ? "true" : "false");
        entry.put("should_playlist", cue._should_playlist ? "true" : "false");
    }
    return entry;
}

// Drops, by wall-clock time, the in cues that have passed and the breaks that have ended;
// a break still running keeps itself and everything after it.
void remove_outdated(std::map<int64_t, CueBlackout::ExtendedCue>& stored, int64_t now) {
    auto it = stored.begin();
    while (it != stored.end() && it->first <= now) {
        if (!it->second._out_of_network) {
            it = stored.erase(it);
            continue;
        }
        // Several out cues in a row make one break that ends at the next in cue. With outs at 10
        // and 20 and an in at 40, all three go once now is 40, and none of them at 39.
        auto end = std::next(it);
        while (end != stored.end() && end->second._out_of_network)
            ++end;
        // A break with no in cue stays stored however old it is; restore_cues applies the maximum
        // duration to it.
        if (end == stored.end() || end->first > now)
            return;
        // The in cue goes together with its break, since alone it would have nothing to close.
        it = stored.erase(it, std::next(end));
    }
}

// A section restored from a stored mark; nothing when it does not decode.
std::optional<scte_35::SpliceInfoSection> decode_mark(std::string const& mark) {
    std::string const bytes = ext::base64::decode(mark);
    auto read = scte35::read_section({bytes.data(), bytes.size()});
    if (read.error) {
        utility::logger::log(log_cueblackout, WARNING, "Restored SCTE-35 decode: ", *read.error);
        return std::nullopt;
    }
    return std::move(read.section);
}

}  // namespace

namespace details {

// A bad entry is skipped, not the rest of the file.
StoredCues read_stored_cues(ptree const& list, bool extended) {
    StoredCues read;
    for (auto const& [key, entry] : list) {
        try {
            // insert keeps the first of two entries with the same time, and a throw from
            // read_entry leaves the cues read so far in place.
            read.cues.insert(read_entry(entry, extended));
        } catch (std::exception const& e) {
            if (read.skipped++ == 0)
                read.first_failure = e.what();
        }
    }
    return read;
}

// Compares in ticks of tb1, so times less than a tick apart can count as equal. 90000 at 1/90000
// against 1000000 in microseconds gives 0, and 90001 gives 1.
int compare_ts(int64_t ts1, command::timebase_type tb1, int64_t ts2, command::timebase_type tb2) {
    int64_t const other = tb1 == tb2 ? ts2 : tsconvert::rescale(ts2, tb2, tb1);
    return ts1 == other ? 0 : ts1 > other ? 1 : -1;
}

}  // namespace details

CueBlackout::CueBlackout(Settings settings)
    : BlackOut(std::move(settings.plug), settings.plug_change),
      _max_blackout_duration(settings.max_blackout_duration),
      _ex_cues(settings.extended_cues),
      _cues_dir(std::move(settings.cues_dir)),
      _horizon(settings.horizon) {
    force(settings.initial);
}

// ---- The media path ----

void CueBlackout::handler(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    store_stream(si);
    std::optional<int64_t> ts;
    // A packet without a timestamp says nothing about a stream's position.
    if (is_audio_or_video(si.get()) && pkt->dts() != AV_NOPTS_VALUE) {
        ts = tsconvert::to_us(pkt->dts(), si->tb());
        if (!_last_ts_by_stream.contains(si->name()))
            utility::logger::log(log_cueblackout, VERBOSE, "Stream ", si->name(), " starts at ", *ts);
        // Only audio and video streams get a position. get_min_ts and is_outdated therefore don't
        // wait for a data stream that may send nothing for minutes.
        _last_ts_by_stream[si->name()] = {pkt->dts(), si->tb()};
    }
    // Runs once, on the first packet with a DTS from whatever stream, data streams included.
    if (!_realtime_offset && pkt->dts() != AV_NOPTS_VALUE) {
        get_realtime_offset(pkt);
        if (_ex_cues) {
            // The timer holds a weak pointer so that it does not keep the filter alive, and it
            // only schedules the work, because the cue map belongs to the filter thread.
            boost::weak_ptr<CueBlackout> const weak = self<CueBlackout>();
            _restore_marks_timer.reset(
                [weak] {
                    if (auto self = weak.lock())
                        self->schedule([raw = self.get()] { raw->send_restored_marks(); });
                },
                replay_delay_ms);
        }
    }
    // Held cues enter the map before this packet is judged, so a break can begin with it. The
    // handler would hold them again if no stream had a position, hence the second condition.
    if (!_held_cues.empty() && !_last_ts_by_stream.empty())
        for (auto const& cue : _held_cues.take())
            handler(cue.get());
    if (_plug_change)
        return dynamic_plug_handler(pkt, ts);
    // _do_blackout is the answer for the packet in hand, _state_by_stream the last answer for each
    // stream. They differ when a stream crosses a cue, so each stream follows the edge at its own
    // packet, not when the first stream gets there.
    _do_blackout = should_blackout(pkt);
    if (_state_by_stream[si->name()] != _do_blackout)
        follow_edge(pkt, ts);
    pass_packet(pkt, _do_blackout);
    // Last, because should_blackout and follow_edge need the break at the front of the map while
    // the packet is handled.
    remove_outdated_cues();
}

void CueBlackout::store_stream(boost::intrusive_ptr<const command::StreamInfo> const& si) {
    // A stream starts outside a blackout, so its first packet inside a restored break counts as an
    // entering edge.
    if (_streams_by_name.emplace(si->name(), si).second)
        _state_by_stream.emplace(si->name(), false);
}

void CueBlackout::get_realtime_offset(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    if (!_channel)
        _channel = si->channel();
    int64_t const now = now_time_us();
    int64_t const channel_start = _channel ? tsconvert::to_us(_channel->start_ts(), _channel->tb()) : 0;
    // With now at 1000 s, a channel start of 900 s and a DTS of 20 s the offset is 80 s. A cue at
    // stream time 50 s is then stored at 50 + 900 + 80 = 1030 s, 30 s from now, just as it is 30 s
    // ahead in the stream.
    _realtime_offset = now - channel_start - tsconvert::to_us(pkt->dts(), si->tb());
    std::string file = name();
    // A "/" in the name would lead into a subdirectory: "studio/hd" is stored as
    // "studio_hd.cues.json".
    std::replace(file.begin(), file.end(), '/', '_');
    _cues_json = std::make_unique<JsonWrapper>(_cues_dir + "/" + file + ".cues.json");
    // The file is read before the waiting cues are added to it, so restore_cues sees only what was
    // stored there earlier.
    restore_cues(now);
    if (!_unstored.empty())
        store_cues(std::exchange(_unstored, {}));
}

// What is added to a stream time to get its time in the file, and subtracted on the way back.
// _realtime_offset must be set; callers that can run earlier check it first.
int64_t CueBlackout::clock_shift() const {
    int64_t const channel_start = _channel ? tsconvert::to_us(_channel->start_ts(), _channel->tb()) : 0;
    return channel_start + *_realtime_offset;
}

bool CueBlackout::should_blackout(const command::MediaPacket* pkt) const {
    if (forced() == FORCE_OFF || _cues.empty())
        return false;
    // Only the front of the map is looked at. That works because remove_outdated_cues takes a
    // break away together with its in cue, which brings the next break to the front.
    auto const first = _cues.begin();
    if (!first->second._out_of_network || !first->second._should_blackout)
        return false;
    auto const tb = pkt->stream()->tb();
    bool const started = details::compare_ts(pkt->dts(), tb, first->first, tsconvert::microseconds) >= 0;
    auto const next = std::next(first);
    // With no later cue, or with another out cue next, the end is unknown and the blackout goes on
    // until an in cue is added.
    if (next == _cues.end() || next->second._out_of_network)
        return started;
    // The out time belongs to the break and the in time does not: with cues at 10 s and 40 s a
    // packet at 10 s is replaced and one at 40 s passes.
    bool const inside = started && details::compare_ts(pkt->dts(), tb, next->first, tsconvert::microseconds) < 0;
    if (inside)
        utility::logger::log(log_cueblackout, DEBUG, "blackout pkt stream ", pkt->stream()->name(),
                             " dts: ", pkt->dts());
    return inside;
}

void CueBlackout::follow_edge(const command::MediaPacket* pkt, std::optional<int64_t> ts) {
    bool const entering = _do_blackout;
    auto const& name = pkt->stream()->name();
    utility::logger::log(log_cueblackout, INFO, entering ? "Start" : "Stop", " blackout for stream ", name,
                         entering ? " from" : " to", " dts: ", pkt->dts());
    _state_by_stream[name] = entering;
    // The break is over for this stream, so the restored end and the guard timer go; a timer left
    // armed would add a stray in cue later.
    if (!entering) {
        _restored_end.reset();
        return arm_closing_cue(std::nullopt);
    }
    store_as_begun(_cues.begin()->first);
    // Without an audio or video timestamp there is no position to count the maximum duration from,
    // so the guard is left as it is.
    if (!ts)
        return;
    int64_t const end = *ts + int64_t{_max_blackout_duration} * us_per_s;
    // A restored break keeps the end it had before the restart.
    if (!_restored_end || *_restored_end > end)
        arm_closing_cue(end, _max_blackout_duration * 1000);
}

void CueBlackout::arm_closing_cue(std::optional<int64_t> ts, int ms) {
    // Cancelling does not recall work that the timer has already scheduled. Every call therefore
    // takes a new number, and a closing cue scheduled under an older number does nothing when it
    // runs.
    uint64_t const generation = ++_guard_generation;
    if (!ts)
        return _guard.cancel();
    boost::weak_ptr<CueBlackout> const weak = self<CueBlackout>();
    _guard.reset(
        [weak, generation, at = *ts] {
            if (auto self = weak.lock())
                self->schedule([raw = self.get(), generation, at] {
                    if (raw->_guard_generation == generation)
                        raw->add_closing_cue(at);
                });
        },
        ms);
}

// Learns the samples in an audio packet and the DTS step between the first two timestamped video
// packets, where -1 stands for not yet known. Video packets at 0 and 3600 give a duration of 3600
// ticks.
void CueBlackout::learn_media(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    if (is_audio(si.get())) {
        if (_audio_nb_samples == -1 && _asi)
            _audio_nb_samples = sample_count(pkt->data().second, *_asi);
    } else if (is_video(si.get()) && _video_duration == -1 && pkt->dts() != AV_NOPTS_VALUE) {
        if (_last_video_dts == -1)
            _last_video_dts = pkt->dts();
        else
            _video_duration = pkt->dts() - _last_video_dts;
    }
}

void CueBlackout::dynamic_plug_handler(const command::MediaPacket* pkt, std::optional<int64_t> ts) {
    learn_media(pkt);
    _do_blackout = should_blackout(pkt);
    auto const& name = pkt->stream()->name();
    bool const video = video_of(pkt) != nullptr;
    bool exhausted = false;
    // Only a video packet of a running blackout can find the plug used up: its input has ended and
    // no frame is left in this stream's queue.
    if (_do_blackout && video) {
        // _mt is held just for the look at the plug and is released before open_cue_plug, which
        // takes it itself.
        std::lock_guard lock(_mt);
        exhausted = _plug->eof() && _plug->video_frame_queue(name) == 0;
    }
    if (exhausted) {
        // The front URL is the one that has just played to its end. Without the erase
        // open_cue_plug would open it again instead of going on to the next.
        if (!_cues.empty() && !_cues.begin()->second._urls.empty())
            _cues.begin()->second._urls.erase(_cues.begin()->second._urls.begin());
        _last_video_in_plug = _last_video;
        {
            std::lock_guard lock(_mt);
            _buffer_audio.clear();
        }
        drain_audio_plug(_audio_nb_samples);
        open_cue_plug();
    }
    if (_state_by_stream[name] != _do_blackout) {
        follow_edge(pkt, ts);
        // follow_edge has already marked this stream. With one video and one audio stream, the
        // first to enter finds the other still outside and opens the plug; the second finds both
        // inside and leaves the running plug alone.
        bool const all_start =
            std::all_of(_state_by_stream.begin(), _state_by_stream.end(), [](auto const& s) { return s.second; });
        if (_do_blackout && !all_start)
            open_cue_plug();
    }
    pass_packet(pkt, _do_blackout);
    remove_outdated_cues();
    // Set at the end, so that while a packet is handled _last_video is still the DTS of the video
    // packet before it.
    if (video && pkt->dts() != AV_NOPTS_VALUE)
        _last_video = pkt->dts();
}

void CueBlackout::open_cue_plug() {
    bool opened = false;
    if (!_cues.empty() && _cues.begin()->second._out_of_network) {
        auto& urls = _cues.begin()->second._urls;
        // URLs that do not open are removed from the cue and not tried again. The one that opens
        // stays at the front until it has played out.
        while (!urls.empty() && !(opened = change_plug(urls.front())))
            urls.erase(urls.begin());
        if (opened)
            utility::logger::log(log_cueblackout, VERBOSE, "Last video packet in plug, ts: ", _last_video_in_plug);
    }
    // Reached when the break has no URL left, none of them opens, or no out cue is at the front.
    if (!opened)
        set_default_plug();
    std::lock_guard lock(_mt);
    announce_formats();
}

// The position of the slowest audio or video stream, in microseconds as the time bases differ:
// video at 12.4 s and audio at 12.1 s give 12.1 s. Empty until one of them has sent a timestamp.
std::optional<int64_t> CueBlackout::get_min_ts() const {
    std::optional<int64_t> min;
    for (auto const& [name, position] : _last_ts_by_stream) {
        int64_t const t = tsconvert::to_us(position.dts, position.tb);
        if (!min || t < *min)
            min = t;
    }
    return min;
}

void CueBlackout::handler(const command::Channel* c) {
    if (!_channel)
        _channel = c;
    pass_command(c);
}

void CueBlackout::handler(const command::DataStreamInfo* si) {
    utility::logger::log(log_cueblackout, VERBOSE, "Found data ", *si);
    // Data streams of other codecs are not passed on. The latest SCTE-35 stream is kept, since
    // replayed cues are sent on it.
    if (si->codec() != "scte_35")
        return;
    utility::logger::log(log_cueblackout, NOTICE, "Resetting scte-35 data ", *si);
    _cue_stream = si;
    pass_command(si);
}

// ---- The cue store ----

void CueBlackout::handler(const command::Cue* cue) {
    // After a manual command cues still go downstream but no longer into the map, so they cannot
    // undo what was commanded.
    if (forced() != DEFAULT) {
        utility::logger::log(log_cueblackout, INFO, "Cue messages don't work with not DEFAULT state");
        return pass_command(cue);
    }
    // Without a position a cue cannot be judged as late or early; the media handler hands it back
    // here once a stream has one.
    if (_last_ts_by_stream.empty())
        return hold_cue(cue);
    ExtendedCue entry;
    entry._out_of_network = cue->out();
    bool auto_return = false;
    if (auto const* scte = dynamic_cast<command::Scte35Cue const*>(cue)) {
        // A section that does not decode is dropped altogether: it is neither passed on nor
        // stored.
        auto const read = scte35::read_section(scte->raw_cue());
        if (read.error) {
            utility::logger::log(log_cueblackout, WARNING, "SCTE-35 decode: ", *read.error);
            return;
        }
        auto const& s = read.section;
        if (!takes_splice(*cue, s))
            return;
        // The whole section is kept as text, so that a restarted run can send it again with new
        // times.
        entry._mark = s.to_base64();
        if (s.splice_command_type() == scte_35::SPLICE_INSERT) {
            entry._id = s.splice_insert().splice_event_id();
            // Only a splice_insert can ask for an automatic return; a time_signal's break waits
            // for its in cue or the guard timer.
            auto_return = s.splice_insert().break_duration().auto_return();
        }
        entry._should_blackout = scte->should_blackout();
        entry._should_playlist = scte->should_mark();
        entry._urls = scte->urls();
        utility::logger::log(log_cueblackout, NOTICE,
                             "Place splicedump in playlist:", entry._should_playlist ? "true" : "false");
        if (entry._should_playlist)
            pass_command(cue);
        if (s.splice_command_type() == scte_35::TIME_SIGNAL)
            utility::logger::log(log_cueblackout, NOTICE, "New cue: pts=", cue->time(),
                                 ", time_signal pts=", s.time_signal().splice_time().pts_time());
        else if (s.splice_command_type() == scte_35::SPLICE_INSERT)
            utility::logger::log(log_cueblackout, NOTICE, "New cue: pts=", cue->time(),
                                 ", splice_insert pts=", s.splice_insert().splice_time().pts_time());
    }
    auto const tb = cue->stream()->tb();
    utility::logger::log(log_cueblackout, INFO, "New cue: pts=", cue->time(), ", tb=", tb,
                         ", out_of_network=", cue->out(), " (", edge_name(cue->out()),
                         " blackout), duration=", cue->duration());
    int64_t const cue_time = tsconvert::to_us(cue->time(), tb);
    // Marks this time as dealt with, so that send_restored_marks does not send the same cue a
    // second time.
    _passed_cues.emplace(cue_time, entry._id);
    utility::logger::log(log_cueblackout, VERBOSE, "Before add_cue: cue->time()=", cue->time(), ", cue_time=", cue_time,
                         ", cue->out()=", cue->out());
    // Filled before entry is moved into the map. It stays an in cue and gets neither mark nor
    // URLs.
    ExtendedCue closing;
    closing._id = entry._id;
    closing._should_blackout = entry._should_blackout;
    closing._should_playlist = entry._should_playlist;
    add_cue(cue_time, std::move(entry));
    // A break that returns by itself has its closing cue known in advance.
    int64_t const duration = tsconvert::to_us(cue->duration(), tb);
    // An out cue at 20 s with a duration of 30 s and automatic return puts an in cue at 50 s.
    // Without automatic return the duration adds nothing to the map.
    if (duration != 0 && cue->out() && auto_return) {
        add_cue(cue_time + duration, closing);
        _passed_cues.emplace(cue_time + duration, closing._id);
    }
}

// A source that sends more than HeldMessages' capacity of cues before any audio or video sends no
// media for them.
void CueBlackout::hold_cue(const command::Cue* cue) {
    utility::logger::log(log_cueblackout, NOTICE, "Cue held until the first audio or video packet: ", *cue);
    if (auto const dropped = _held_cues.hold(cue))
        utility::logger::log(log_cueblackout, WARNING, _held_cues.capacity,
                             " cues held before the first audio or video packet, the earliest dropped: ", *dropped);
}

bool CueBlackout::takes_splice(const command::Cue& cue, scte_35::SpliceInfoSection const& section) const {
    auto const position = get_min_ts();
    // With no position, or no splice time in the section, there is nothing to measure lateness by,
    // and the cue is taken.
    if (!position || !has_splice_time(section))
        return true;
    auto const tb = cue.stream()->tb();
    int64_t const time = tsconvert::to_us(cue.time(), tb);
    int64_t const duration = tsconvert::to_us(cue.duration(), tb);
    std::optional<int64_t> end;
    // Only an out cue with a duration has an end known in advance; otherwise splice_timing gets
    // none.
    if (cue.out() && duration > 0)
        end = time + duration;
    auto const timing = splice_timing(time, end, *position, _horizon);
    // A late in cue still ends the break the streams are in.
    bool const ends_running = timing == SpliceTiming::over && !cue.out() && _do_blackout;
    // Too far ahead is refused in every case. A cue that is over is refused too, unless it is an
    // in cue while a blackout runs, as refusing that one would leave the break open.
    if (timing != SpliceTiming::beyond_horizon && (timing != SpliceTiming::over || ends_running))
        return true;
    utility::logger::log(log_cueblackout, WARNING, "Cue ", cue, ": ",
                         splice_refusal(timing, time, *position, _horizon));
    return false;
}

void CueBlackout::add_cue(int64_t ts, ExtendedCue cue) {
    // Without extended cues every cue blacks out and only its time and direction count, which is
    // also all that the file holds in that mode.
    if (!_ex_cues) {
        cue._id = 0;
        cue._should_blackout = true;
        cue._should_playlist = true;
        cue._mark.clear();
    }
    // Copied before cue is moved into the map.
    auto stored = cue;
    stored._urls.clear();
    // The first cue at a given time wins; a second one is dropped and is not written to the file
    // either.
    auto const [at, inserted] = _cues.emplace(ts, std::move(cue));
    log_cue(ts, at->second._out_of_network);
    if (!inserted)
        return;
    // Until the offset is known a stream time has no wall-clock time, so the cue waits in
    // _unstored for get_realtime_offset.
    if (_realtime_offset)
        store_cues({{ts, std::move(stored)}});
    else
        _unstored.emplace_back(ts, std::move(stored));
}

void CueBlackout::add_closing_cue(int64_t ts) {
    utility::logger::log(log_cueblackout, INFO, "No closing cue for last ", _max_blackout_duration,
                         " seconds, adding one at ", ts);
    // A default ExtendedCue is an in cue without a mark: it ends the break here, and
    // send_restored_marks passes over it.
    add_cue(ts, ExtendedCue{});
}

CueBlackout::Cues CueBlackout::read_stored_cues(char const* failure_text) {
    ptree list;
    try {
        // Whatever is thrown here counts as an empty store, so the callers carry on and the next
        // write begins the list anew.
        list = _cues_json->get_child("cues", '.');
    } catch (std::exception const& e) {
        utility::logger::log(log_cueblackout, INFO, failure_text, e.what());
        return {};
    }
    auto read = details::read_stored_cues(list, _ex_cues);
    // One line tells of every entry skipped.
    if (read.skipped > 0)
        utility::logger::log(log_cueblackout, INFO, failure_text, read.first_failure, " (", read.skipped, " of ",
                             list.size(), " stored cues skipped)");
    return std::move(read.cues);
}

// Reads the whole list, adds the cues at their wall-clock times and writes it back. A cue already
// stored at the same microsecond is kept.
void CueBlackout::store_cues(std::vector<std::pair<int64_t, ExtendedCue>> const& cues) {
    auto stored = read_stored_cues("Can't insert cues: ");
    int64_t const shift = clock_shift();
    for (auto const& [time, cue] : cues) {
        int64_t const file_time = time + shift;
        utility::logger::log(log_cueblackout, INFO, "Store cue: t=", file_time,
                             ", out_of_network=", cue._out_of_network, " (", edge_name(cue._out_of_network),
                             " blackout)");
        stored.emplace(file_time, cue);
    }
    write_stored_cues(stored);
}

void CueBlackout::store_as_begun(int64_t cue_time) {
    if (!_realtime_offset)
        return;
    int64_t const now = now_time_us();
    int64_t const file_time = cue_time + clock_shift();
    // The stream can reach a cue before the clock does. A break stored for 1030 s but entered at
    // 1027 s is moved to 1027 s, or a restart at 1028 s would take it as still to come.
    if (file_time <= now)
        return;
    auto stored = read_stored_cues("Can't insert cues: ");
    auto const entry = stored.find(file_time);
    // Another stream of this break has moved it already.
    if (entry == stored.end() || !entry->second._out_of_network)
        return;
    utility::logger::log(log_cueblackout, INFO, "Store cue: t=", now,
                         ", out_of_network=1 (start blackout): the break began ",
                         static_cast<double>(file_time - now) / us_per_s, "s before its stored time ", file_time);
    auto cue = std::move(entry->second);
    // The key of a map entry cannot be changed, so the cue is taken out and put in again under the
    // new time.
    stored.erase(entry);
    stored.emplace(now, std::move(cue));
    write_stored_cues(stored);
}

void CueBlackout::write_stored_cues(Cues& stored) {
    remove_outdated(stored, now_time_us());
    ptree list;
    // Children with empty keys are how property_tree represents the elements of a JSON array.
    for (auto const& [time, cue] : stored)
        list.push_back({"", write_entry(time, cue, _ex_cues)});
    _cues_json->put_child("cues", list, '.');
}

void CueBlackout::log_cue(int64_t time, bool out) const {
    if (utility::logger::getlevel(log_cueblackout) < VERBOSE)
        return;
    utility::logger::log(log_cueblackout, VERBOSE, "Add cue to internal map: ts=", time, ", out_of_network=", out);
    for (auto const& [name, position] : _last_ts_by_stream) {
        int64_t const t = tsconvert::to_us(position.dts, position.tb);
        utility::logger::log(log_cueblackout, VERBOSE, "Last ts for ", name, ": ", t, " (",
                             static_cast<double>(time - t) / us_per_s, "s away from cue)");
    }
}

bool CueBlackout::is_outdated(int64_t ts) const {
    // all_of is true for an empty range, which would make every cue outdated before any stream has
    // a position.
    if (_last_ts_by_stream.empty())
        return false;
    // A cue is outdated when the slowest stream has reached it, a DTS equal to its time included.
    return std::all_of(_last_ts_by_stream.begin(), _last_ts_by_stream.end(), [ts](auto const& s) {
        return details::compare_ts(s.second.dts, s.second.tb, ts, tsconvert::microseconds) >= 0;
    });
}

void CueBlackout::remove_outdated_cues() {
    std::optional<int64_t> last_in;
    for (auto const& [time, cue] : _cues) {
        if (!is_outdated(time))
            break;
        // A passed out cue alone removes nothing, as its break may still be running. With cues out
        // 10, in 40, out 60 and all streams at 45, the first two go and the third stays.
        if (cue._out_of_network)
            continue;
        auto const passed = _passed_cues.find(time);
        if (passed != _passed_cues.end())
            _passed_cues.erase(_passed_cues.begin(), passed);
        else
            _passed_cues.clear();
        last_in = time;
    }
    if (!last_in)
        return;
    // upper_bound puts the in cue itself into the erased range.
    _cues.erase(_cues.begin(), _cues.upper_bound(*last_in));
    std::lock_guard lock(_mt);
    _plug->reset_input();
}

// ---- Restart recovery ----

void CueBlackout::restore_cues(int64_t now) {
    auto const stored = read_stored_cues("Can't read cues from external file: ");
    int64_t const max_us = int64_t{_max_blackout_duration} * us_per_s;
    int64_t const shift = clock_shift();
    // The wall-clock time at which the latest out cue reaches the maximum duration; 0 while no
    // break is open.
    int64_t autoexit = 0;
    for (auto const& [t, cue] : stored) {
        bool const out = cue._out_of_network;
        // An out cue counts until its longest possible break has ended, an in cue only until its
        // own time. With a maximum of 600 s and now at 1000 s, an out at 500 s is kept and one at
        // 300 s dropped.
        if (out ? t + max_us <= now : t <= now) {
            utility::logger::log(log_cueblackout, NOTICE, "Drop stored cue: t=", t, ", out_of_network=", out ? 1 : 0,
                                 " (", edge_name(out), " blackout), ", (now - (out ? t + max_us : t)) / us_per_s,
                                 "s late");
            if (!out) {
                if (!_cues.empty())
                    utility::logger::log(log_cueblackout, INFO, "Outdated closing cue, clear stored cues");
                // This in cue ended whatever came before it. An out at 500 s was kept a moment
                // ago, but an in at 990 s shows that its break is over.
                _cues.clear();
                autoexit = 0;
            }
            continue;
        }
        // The next cue comes after the open break's longest end, so an in cue goes between them:
        // an out at 500 s with a maximum of 600 s is closed at 1100 s when the next cue is at 1300
        // s.
        if (autoexit != 0 && autoexit < t) {
            ExtendedCue closing;
            if (_ex_cues) {
                closing._id = cue._id;
                closing._should_blackout = cue._should_blackout;
                closing._should_playlist = cue._should_playlist;
                closing._mark = cue._mark;
            }
            _cues.emplace(autoexit - shift, std::move(closing));
            utility::logger::log(log_cueblackout, INFO, "Add autoexit cue: t=", autoexit,
                                 ", out_of_network=0 (stop blackout)");
            log_cue(autoexit - shift, false);
        }
        utility::logger::log(log_cueblackout, INFO, "Add stored cue: t=", t, ", out_of_network=", out ? 1 : 0, " (",
                             edge_name(out), " blackout)");
        // Back from wall-clock time to this run's stream time, in which packets are compared.
        _cues.emplace(t - shift, cue);
        log_cue(t - shift, out);
        autoexit = out ? t + max_us : 0;
    }
    // The last stored break has no in cue. It gets only what is left of its maximum duration, not
    // a full one counted from the restart.
    if (autoexit != 0 && now < autoexit) {
        int64_t const delay_ms = (autoexit - now) / 1000;
        utility::logger::log(log_cueblackout, INFO, "Schedule autoexit cue: t=", autoexit,
                             ", out_of_network=0 (stop blackout) after ", delay_ms / 1000, "s");
        _restored_end = autoexit - shift;
        // The delay is capped because arm_closing_cue takes its milliseconds as an int.
        arm_closing_cue(*_restored_end, static_cast<int>(std::min<int64_t>(delay_ms, std::numeric_limits<int>::max())));
    }
}

void CueBlackout::send_restored_marks() {
    if (!_cue_stream) {
        utility::logger::log(log_cueblackout, INFO, "No scte_35 stream: stored marks are not sent again");
        return;
    }
    // The replay functions record what they send in _passed_cues and leave _cues alone, so the
    // iterator stays valid.
    for (auto it = _cues.cbegin(); it != _cues.cend(); ++it) {
        auto const& [time, cue] = *it;
        // Skips cues that arrived again from the source since the restart, and those not meant for
        // the playlist.
        if (_passed_cues.contains(time) || !cue._should_playlist)
            continue;
        // A closing cue has no section of its own: the start it closes goes again, and the
        // encoders behind make its return, as they do for every break that returns by itself.
        if (cue._mark.empty() || (!cue._out_of_network && is_outdated(time)))
            continue;
        // A break that all streams have entered needs a new start at the present position; a cue
        // still ahead keeps its own time.
        if (is_outdated(time))
            replay_running(it);
        else
            replay_marked(time, cue);
    }
}

std::optional<int64_t> CueBlackout::running_end(Cues::const_iterator out, int64_t position) const {
    auto next = std::next(out);
    while (next != _cues.end() && next->second._out_of_network)
        ++next;
    // The next in cue ends the break; without one, the end set by restore_cues does.
    std::optional<int64_t> end = next != _cues.end() ? std::optional(next->first) : _restored_end;
    if (end && *end > position)
        return end;
    return std::nullopt;
}

// The playlists behind lost the start of the break with the job that was stopped in it:
// without a new one, its end would have nothing to close.
void CueBlackout::replay_running(Cues::const_iterator out) {
    auto const position = get_min_ts();
    if (!position)
        return;
    auto const end = running_end(out, *position);
    if (!end)
        return;
    auto section = decode_mark(out->second._mark);
    if (!section)
        return;
    // The new start announces only the rest of the break: an end at 50 s and a position of 30 s
    // give 20 s, or 1800000 ticks.
    auto const remaining =
        static_cast<uint64_t>(tsconvert::rescale(*end - *position, tsconvert::microseconds, tsconvert::mpeg_clock));
    try {
        section->set_duration(remaining);
    } catch (std::exception const& e) {
        utility::logger::log(log_cueblackout, WARNING, "Restored SCTE-35 encode: ", e.what());
        return;
    }
    // send_replayed records the new position, but send_restored_marks looks cues up by their key
    // in the map, so the break's own time is recorded as well.
    if (send_replayed(*section, *position, remaining, out->second, "running break from cues.json: "))
        _passed_cues.emplace(out->first, out->second._id);
}

void CueBlackout::replay_marked(int64_t time, ExtendedCue const& cue) {
    if (auto const section = decode_mark(cue._mark))
        send_replayed(*section, time, section->splice_insert().break_duration().duration(), cue,
                      "cue from cues.json: ");
}

bool CueBlackout::send_replayed(scte_35::SpliceInfoSection const& original, int64_t time, uint64_t duration_90k,
                                ExtendedCue const& cue, char const* text) {
    // The section is re-stamped with the cue's time in this run's stream time.
    auto section = original;
    try {
        section.set_pts(
            static_cast<uint64_t>(tsconvert::rescale(time, tsconvert::microseconds, tsconvert::mpeg_clock)) & pts_mask);
    } catch (std::exception const& e) {
        utility::logger::log(log_cueblackout, WARNING, "Restored SCTE-35 encode: ", e.what());
        return false;
    }
    // Taken after set_pts so that the bytes carry the new time. The reference leads into the local
    // section, which outlives the copy below.
    auto const& bytes = section.data();
    auto const tb = _cue_stream->tb();
    boost::intrusive_ptr<command::Scte35Cue> replayed(
        new command::Scte35Cue(_cue_stream, tsconvert::rescale(time, tsconvert::microseconds, tb),
                               tsconvert::rescale(static_cast<int64_t>(duration_90k), tsconvert::mpeg_clock, tb),
                               bytes.size(), cue._out_of_network, cue._should_blackout, cue._should_playlist, {}));
    // The cue was created with room for the section only; its bytes must be in place before it is
    // passed on.
    std::copy(bytes.begin(), bytes.end(), replayed->data_storage());
    utility::logger::log(log_cueblackout, NOTICE, text, *replayed);
    pass_command(replayed);
    _passed_cues.emplace(time, cue._id);
    return true;
}

// ---- Control ----

void CueBlackout::manual_cue(bool out) {
    // The cue goes at the slowest stream's position, so streams that are further on enter or leave
    // with their next packet.
    auto const at = get_min_ts();
    if (!at) {
        utility::logger::log(log_cueblackout, INFO, "No stream position yet: the manual ", edge_name(out),
                             " is not kept as a cue");
        return;
    }
    // Commands given while the streams stand still all fall on one position: a command
    // there undoes the opposite cue that no media has passed since, in the map and in the
    // cue file, so that the last command given is the one in force.
    if (auto const taken = _cues.find(*at); taken != _cues.end()) {
        if (taken->second._out_of_network != out)
            cancel_cue(taken, out);
        // The same command given again at one position changes nothing.
        return;
    }
    ExtendedCue cue;
    cue._out_of_network = out;
    add_cue(*at, std::move(cue));
}

void CueBlackout::cancel_cue(Cues::iterator cue, bool by_out) {
    // Copied first, as erasing the cue invalidates the iterator.
    int64_t const time = cue->first;
    bool const out = cue->second._out_of_network;
    _cues.erase(cue);
    utility::logger::log(log_cueblackout, INFO, "Cancel cue: ts=", time, ", out_of_network=", out, " (", edge_name(out),
                         " blackout): undone by the manual ", edge_name(by_out), " at the same position");
    if (!_realtime_offset) {
        // Without an offset the cue is not in the file yet, only among those waiting to be stored.
        std::erase_if(_unstored, [time](auto const& entry) { return entry.first == time; });
        return;
    }
    auto stored = read_stored_cues("Can't cancel cues: ");
    auto const entry = stored.find(time + clock_shift());
    // Still at its own time, the entry can simply go. An out cue that is not found there was moved
    // by store_as_begun, so the branch below closes it in the file with an in cue at the present
    // time.
    if (entry != stored.end() && entry->second._out_of_network == out)
        stored.erase(entry);
    else if (out)
        // The break was stored as begun when a stream entered it: it ends now.
        stored.emplace(now_time_us(), ExtendedCue{});
    write_stored_cues(stored);
}

void CueBlackout::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    bool const start = command == "start_blackout" || command == "on";
    if (start || command == "stop_blackout" || command == "off") {
        // The force takes effect at once, even where manual_cue later finds no stream position and
        // keeps no cue.
        force(start ? FORCE_ON : FORCE_OFF);
        utility::logger::log(log_cueblackout, INFO, start ? "Start blackout manually" : "Stop blackout manually");
        // The cue goes into the map on the filter thread, which owns it.
        schedule([this, start] { manual_cue(start); });
        return http_answer(srv, 200, "OK");
    }
    if (command == "status") {
        // Tells the state of the packet judged last, so while the streams cross an edge one after
        // another the answer can change from packet to packet.
        std::string const text = std::string("Cue blackout is ") + (_do_blackout ? "on" : "off");
        utility::logger::log(log_cueblackout, INFO, "Response: ", text);
        return http_answer(srv, 200, "OK", text + "\n");
    }
    if (command == "state")
        return answer_state(srv, _do_blackout, log_cueblackout);
    BlackOut::on_http(srv);
}

}  // namespace zq::korvalis::tessaline
