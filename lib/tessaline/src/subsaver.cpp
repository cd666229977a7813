// HlsSubSaver: writes the WebVTT subtitle renditions of an HLS output, cut at slice boundaries.
#include "tessaline/subsaver.hpp"

#include <algorithm>
#include <utility>

#include "tessaline/fautils.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/rendition.hpp"
#include "tessaline/segmentname.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Keeps one entry per subtitle rendition, keyed by stream name, and turns finished segments into
// files and SegmentWritten messages. Stream announcements give an entry its SubSaverContext, cue
// messages fill the table of blackout times, and the slice strategies fill the contexts until they
// call write_segment. That call goes through the open contexts, writes the bytes of each under the
// docroot and passes a message on. A _current_segment_duration of 0 stands for a segment that no
// slice has entered yet. The docroot has its own mutex, as HTTP requests read it too.
lg::category log_subsaver("hlssubsaver");

}  // namespace

HlsSubSaver::RenditionDescription::RenditionDescription(std::string stream, std::string id, std::string name,
                                                        std::string language, bool def, bool autoselect, bool forced)
    : _stream(std::move(stream)),
      _id(std::move(id)),
      _name(std::move(name)),
      _language(std::move(language)),
      _def(def),
      _autoselect(autoselect),
      _forced(forced) {}

// Flags that are false and an empty language are left out rather than written as NO or as an empty
// value. Name "English", language "en" and _def alone give
// TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",DEFAULT=YES.
std::string HlsSubSaver::RenditionDescription::attr_string() const {
    std::string text = "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"" + _name + "\"";
    if (!_language.empty())
        text += ",LANGUAGE=\"" + _language + "\"";
    if (_def)
        text += ",DEFAULT=YES";
    if (_autoselect)
        text += ",AUTOSELECT=YES";
    if (_forced)
        text += ",FORCED=YES";
    return text;
}

HlsSubSaver::HlsSubSaver(std::string docroot, uid_t uid, gid_t gid, int32_t segment_count, bool save_sequence,
                         double min_segment_duration, bool dont_overlap,
                         std::vector<RenditionDescription> const& renditions, bool cut_subs, bool buffer_gop)
    : _min_segment_duration(min_segment_duration),
      _docroot(std::move(docroot)),
      _uid(uid),
      _gid(gid),
      _dont_overlap(dont_overlap),
      _legacy_mode(renditions.empty()),
      _cut_subs(cut_subs),
      _segment_count(segment_count),
      _save_sequence(save_sequence),
      _buffer_gop(buffer_gop),
      _faults(log_subsaver, "subtitle segment", "subtitle segments"),
      _missing(log_subsaver) {
    // Configured renditions exist before their streams do: without a _stream they count as
    // missing, and without a _saver nothing is written for them. If two renditions name the same
    // stream, try_emplace keeps the first.
    for (auto const& r : renditions)
        _streams.try_emplace(r._stream, StreamDescription{{}, r, {}, AV_NOPTS_VALUE, {}});
}

HlsSubSaver::~HlsSubSaver() = default;

void HlsSubSaver::handler(command::Channel const* c) {
    // The first channel stays for the whole run; later ones are neither stored nor passed on.
    if (_channel)
        return;
    _channel = c;
    pass_command(c);
}

void HlsSubSaver::handler(command::StartAll const*) {
    // Once the end has been reported the callback returns no names, so the watch has nothing left
    // to report.
    _missing.watch(*this, [this] { return _end_reported ? details::MissingStreams::Names{} : missing_streams(); });
}

void HlsSubSaver::handler(command::StreamInfo const* s) {
    _missing.came(s->name());
}

void HlsSubSaver::handler(command::SubtitleStreamInfo const* s) {
    _missing.came(s->name());
    auto const it = _streams.find(s->name());
    if (s->codec() != "webvtt") {
        lg::log(log_subsaver, lg::ERROR, "HLS supports WebVTT subtitles only");
        // Only a configured rendition that still waits for its stream is refused; one that already
        // has a WebVTT stream keeps it.
        if (it != _streams.end() && it->second._attributes && !it->second._stream)
            _refused.insert(s->name());
        return;
    }
    if (_legacy_mode) {
        // Legacy mode has no configured list, so an arriving stream creates its own entry; a
        // repeated announcement leaves the existing entry and its context alone.
        if (it == _streams.end())
            _streams.emplace(s->name(),
                             StreamDescription{s, std::nullopt, std::make_unique<details::SubSaverContext>(s), 0, {}});
    } else if (it != _streams.end()) {
        it->second._stream = s;
        it->second._saver = std::make_unique<details::SubSaverContext>(s);
        // A WebVTT stream that comes after a refused one of the same name lifts the refusal, so
        // report_end no longer names it.
        _refused.erase(s->name());
    }
}

// The job's end. When its sources have ended, the presentation has too and keeps its last
// subtitles; a job told to stop goes on in its next run. Only the first StopAll reports
// the streams that never came.
void HlsSubSaver::handler(command::StopAll const* stop) {
    // The last segment is written before the base class handles the stop, so its SegmentWritten
    // goes out ahead of that.
    if (stop == job_stop().get() && !flowassembler::job_stopped())
        end_presentation();
    if (!std::exchange(_end_reported, true))
        report_end();
    Filter::handler(stop);
}

details::MissingStreams::Names HlsSubSaver::missing_streams() const {
    details::MissingStreams::Names missing;
    // Legacy entries have no attributes and so never count as missing. Refused streams did arrive,
    // and report_end names them separately.
    for (auto const& [name, entry] : _streams)
        if (entry._attributes && !entry._stream && !_refused.contains(name))
            missing.push_back(name);
    std::sort(missing.begin(), missing.end());
    return missing;
}

void HlsSubSaver::report_end() {
    _missing.report_end(name(), missing_streams());
    for (auto const& refused : _refused)
        _missing.report_unwritten(name(), "stream " + refused + " is not WebVTT");
}

void HlsSubSaver::handler(command::Cue const* c) {
    lg::log(log_subsaver, lg::NOTICE, "Got cue: ", *c);
    auto const stream = c->stream();
    if (!stream)
        return;
    AVRational const tb = tsconvert::to_av(stream->tb());
    // Cue times are kept in microseconds, whatever the stream's time base: 900000 at 1/90000
    // becomes 10000000.
    long const t = av_rescale_q(c->time(), tb, AVRational{1, 1000000});
    _cues.emplace(t, c->out());
    // A cue with a duration also stores its own reversal. An out cue at 10 s lasting 30 s gives
    // true at 10000000 and false at 40000000; with duration 0 the state holds until another cue
    // changes it.
    if (long const d = av_rescale_q(c->duration(), tb, AVRational{1, 1000000}); d != 0)
        _cues.emplace(t + d, !c->out());
    if (!_cues.empty())
        lg::log(log_subsaver, lg::DEBUG, "Stored cues: ", details::print_cues(_cues));
}

void HlsSubSaver::write_segment() {
    lg::log(log_subsaver, lg::VERBOSE,
            "saving segment, duration = ", boost::rational_cast<double>(_current_segment_duration));
    // No slice has entered the segment: it has no length to announce and stays open
    // for the slices to come.
    if (_current_segment_duration == 0)
        return;
    // The name comes from the segment's start, so the renditions of one segment share the relative
    // path and differ in the directory named by their id.
    int64_t const segtime_ms = rendition::whole_ms(_segment_start_ts_s);
    std::filesystem::path const relative = util::segment_relative_path(segtime_ms, ".vtt");
    std::filesystem::path const root = docroot();
    // A stream that arrived after the segment was opened has no open context yet and is left out
    // until a later start opens one.
    for (auto& [key, entry] : _streams)
        if (entry._saver && entry._saver->is_open())
            write_rendition(key, entry, segtime_ms, root, relative);
    // Reset after the loop, because write_rendition announces both values for each rendition. The
    // zero makes the next slice start a new segment.
    _current_segment_duration = 0;
    _discontinuity = false;
}

void HlsSubSaver::write_rendition(std::string const& key, StreamDescription& entry, int64_t segtime_ms,
                                  std::filesystem::path const& root, std::filesystem::path const& relative) {
    RenditionDescription const attributes =
        entry._attributes ? *entry._attributes : RenditionDescription(key, key, key, "", false, false, false);
    std::filesystem::path const path = root / attributes._id / relative;
    details::SubSaverContext& saver = *entry._saver;
    // The order matters: close_context discards queued packets and frees the muxer, so write must
    // hand them over first. The bytes are complete only after the close has flushed them.
    saver.write();
    saver.close_context();

    // Taking the bytes out leaves _out empty for the next segment, even if the file can't be
    // saved.
    std::vector<uint8_t> const bytes = std::exchange(saver._out, {});
    try {
        rendition::write_segment_file(path, bytes.data(), bytes.size(), _uid, _gid);
    } catch (utility::OSError const& e) {
        // A transient fault costs this rendition one segment: no message announces the file, and
        // the next one saved is marked as a discontinuity. Other errors go up to the caller.
        if (!DocrootFaults::transient(e.error()))
            throw;
        _faults.lost(path.string(), e.error());
        entry._after_gap = true;
        return;
    }
    _faults.written();
    lg::log(log_subsaver, lg::INFO, "saved:", path);

    boost::intrusive_ptr<command::SegmentWritten> w(new command::SegmentWritten);
    w->_segtime_ms = segtime_ms;
    w->_segdur_ms = rendition::whole_ms(_current_segment_duration);
    w->_stream_id = attributes._id;
    // A source that sends no channel message (a file player) still names the channel of
    // its streams: the live server takes only segments of one channel.
    w->_channel = _channel ? _channel : saver._ssi->channel();
    w->_sub = saver._ssi;
    w->_attributes = attributes.attr_string();
    w->_root = root;
    w->_filename = relative;
    w->_is_discontinuity = _discontinuity || std::exchange(entry._after_gap, false);
    w->_iv = rendition::counter_iv(rendition::take_counter(_segment_count, _save_sequence, name()));
    pass_command(w);
}

std::string HlsSubSaver::docroot() const {
    std::lock_guard lock(_docroot_mx);
    return _docroot;
}

void HlsSubSaver::setroot(std::string const& newroot) {
    {
        std::lock_guard lock(_docroot_mx);
        _docroot = newroot;
    }
    lg::log(log_subsaver, lg::INFO, "set docroot => ", newroot);
    // The lock covers just the assignment, so readers of the docroot don't wait for the log or for
    // keep_root.
    rendition::keep_root(name(), "docroot", newroot);
}

void HlsSubSaver::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (!rendition::is_docroot_request(*server))
        return Filter::on_http(server);
    std::string const current = docroot();
    lg::log(log_subsaver, lg::NOTICE, "get docroot => ", current);
    // The weak pointer keeps a pending request from holding the saver alive; if the saver is gone,
    // the new value is dropped. The change itself goes through schedule instead of running inside
    // the HTTP callback.
    boost::weak_ptr<HlsSubSaver> const weak = self<HlsSubSaver>();
    rendition::answer_docroot(server, current, {_uid, _gid}, [weak](std::string const& value) {
        if (auto const saver = weak.lock())
            saver->schedule([saver = saver.get(), value] { saver->setroot(value); });
    });
}

}  // namespace zq::korvalis::tessaline
