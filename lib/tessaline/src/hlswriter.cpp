// HlsWriter: cuts a channel's GOP slices into HLS segments, one MPEG-TS per quality, at length or cue points.
#include "tessaline/hlswriter.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <utility>

#include "tessaline/fatal.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/openssl.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_hlswriter("hlswriter");

// Whole units of exact seconds, per_second of them a second, truncated toward zero.
int64_t whole_units(boost::rational<long> seconds, long per_second) {
    seconds *= per_second;
    return seconds.numerator() / seconds.denominator();
}

int64_t milliseconds(boost::rational<long> seconds) {
    return whole_units(seconds, 1000L);
}

int64_t microseconds(boost::rational<long> seconds) {
    return whole_units(seconds, 1000000L);
}

// The table's entry of a stream seen in a slice, now holding that description; null
// for a stream no quality carries.
HlsWriter::StreamDescription* found_stream(std::unordered_map<std::string, HlsWriter::StreamDescription>& table,
                                           command::StreamInfo const* stream, char const* what) {
    auto it = table.find(stream->name());
    if (it == table.end())
        return nullptr;
    it->second._stream = stream;
    lg::log(log_hlswriter, lg::DEBUG, what, stream->name());
    return &it->second;
}

double as_double(boost::rational<long> r) {
    return boost::rational_cast<double>(r);
}

// Segments whose times differ by less than this follow on.
boost::rational<long> const hole_tolerance(1, 1000);

bool apart(boost::rational<long> a, boost::rational<long> b) {
    return boost::abs(a - b) > hole_tolerance;
}

boost::rational<long> seconds_of(int64_t ticks, command::timebase_type tb) {
    return boost::rational<long>(ticks) * boost::rational<long>(tb.numerator(), tb.denominator());
}

// From the first packet's time to the end of the last picture, a picture lasting one
// frame of its stream; for a slice without pictures, to the end of the last packet.
boost::rational<long> covered(command::GopSlice const& slice) {
    std::optional<boost::rational<long>> first;
    std::optional<boost::rational<long>> end;
    std::optional<boost::rational<long>> pictures_end;
    for (auto const& p : slice._packets) {
        auto const stream = p->stream();
        if (!stream || p->dts() == AV_NOPTS_VALUE)
            continue;
        auto const at = seconds_of(p->dts(), stream->tb());
        if (!first)
            first = at;
        end = std::max(end.value_or(at), at + seconds_of(p->duration(), stream->tb()));
        if (auto const* v = video_of(stream.get()); v && v->fps().numerator() > 0)
            pictures_end = std::max(pictures_end.value_or(at),
                                    at + boost::rational<long>(v->fps().denominator(), v->fps().numerator()));
    }
    if (!first)
        return slice._duration;
    return pictures_end.value_or(*end) - *first;
}

}  // namespace

HlsWriter::QualityDescription::QualityDescription(std::string id, std::string video, std::string audio, std::string sub,
                                                  std::string data, std::string muxrate)
    : _id(std::move(id)),
      _video(std::move(video)),
      _audio(std::move(audio)),
      _sub(std::move(sub)),
      _data(std::move(data)),
      _muxrate(std::move(muxrate)) {}

HlsWriter::HlsWriter(double min_segment_duration_s, int segment_count, std::vector<QualityDescription> const& qualities,
                     std::unique_ptr<TsBaseProvider> tsbase_provider, std::string service_name,
                     std::string service_provider, int missed_stream_is_failure, bool save_sequence, bool buffer_gop)
    : _tsbase_provider(std::move(tsbase_provider)),
      _min_segment_duration_s(min_segment_duration_s),
      _missed_stream_is_failure(missed_stream_is_failure),
      _save_sequence(save_sequence),
      _buffer_gop(buffer_gop),
      _segment_count(segment_count),
      _service_name(std::move(service_name)),
      _service_provider(std::move(service_provider)),
      _missing(log_hlswriter) {
    static openssl::Init const openssl_init;
    static ffmpeg::Init const ffmpeg_init;
    for (auto const& q : qualities) {
        auto saver = std::make_unique<details::QualitySaver>(q._muxrate, &_mux, _name, q._id);
        details::QualitySaver* muxer = saver.get();
        _qualities[q._id] = std::move(saver);
        for (auto const* name : {&q._video, &q._audio})
            if (!name->empty()) {
                _streams[*name]._savers.push_back(muxer);
                _carried.emplace_back(q._id, *name);
            }
        if (!q._sub.empty()) {
            lg::log(log_hlswriter, lg::NOTICE, "Setting subtitle saver for ", q._sub);
            muxer->set_sub_options(q._sub_options);
            _sub_streams[q._sub]._savers.push_back(muxer);
        }
        if (!q._data.empty()) {
            muxer->set_scte(true);
            _data_streams[q._data]._savers.push_back(muxer);
        }
    }
}

// The muxers go before the streams they point to.
HlsWriter::~HlsWriter() {
    _qualities.clear();
}

void HlsWriter::handler(command::Channel const* channel) {
    _channel_start_time =
        static_cast<uint32_t>(boost::rational_cast<int64_t>(get_ts(channel->start_ts(), channel->tb())));
}

void HlsWriter::handler(command::StartAll const*) {
    _missing.watch(*this, [this] { return _end_reported ? details::MissingStreams::Names{} : missing_streams(); });
}

// The job's end. Only the first StopAll counts.
void HlsWriter::handler(command::StopAll const* stop) {
    if (!std::exchange(_end_reported, true))
        report_end();
    Filter::handler(stop);
}

// What the writer could not write: streams that never came, no segment at all, and
// segments that lacked a stream of their quality.
void HlsWriter::report_end() {
    if (!_missing.report_end(name(), missing_streams()) && !_wrote_segment)
        _missing.report_unwritten(name(), "no segment was written");
    for (auto const& [where, segments] : _lost)
        _missing.report_lost(
            name(), where.second,
            std::to_string(segments) + (segments == 1 ? " segment" : " segments") + " of quality " + where.first);
}

// A stream counts as come once described, so a writer whose slices never come (no video
// to cut them at) names the streams that are really missing. A subtitle stream is sparse:
// a slice without its packets lacks nothing.
details::MissingStreams::Names HlsWriter::missing_streams() const {
    details::MissingStreams::Names missing;
    for (auto const* table : {&_streams, &_sub_streams, &_data_streams})
        for (auto const& [name, entry] : *table)
            if (!entry._stream && !entry._savers.empty())
                missing.push_back(name);
    std::sort(missing.begin(), missing.end());
    return missing;
}

void HlsWriter::handler(command::StreamInfo const* si) {
    lg::log(log_hlswriter, lg::NOTICE, "StreamInfo name: ", si->name());
    _missing.came(si->name());
    if (auto it = _streams.find(si->name()); it != _streams.end() && (video_of(si) || audio_of(si)))
        it->second._stream = si;
    if (auto const* sub = dynamic_cast<command::SubtitleStreamInfo const*>(si)) {
        lg::log(log_hlswriter, lg::NOTICE, "Setting subtitle stream: ", si->name());
        _sub_streams[si->name()]._stream = sub;
        _sub_stream = sub;
    } else if (auto it = _data_streams.find(si->name());
               it != _data_streams.end() && dynamic_cast<command::DataStreamInfo const*>(si)) {
        lg::log(log_hlswriter, lg::NOTICE, "Setting splicedump data stream: ", si->name());
        it->second._stream = si;
    }
}

void HlsWriter::handler(command::TimeSync const* sync) {
    lg::log(log_hlswriter, lg::NOTICE, *sync);
    pass_command(sync);
}

void HlsWriter::handler(command::MediaPacket const* packet) {
    if (!_started) {
        messages.emplace_back(packet);
        if (messages.size() > early_packet_limit)
            messages.pop_front();
        return;
    }
    if (push_data_packet(packet))
        lg::log(log_hlswriter, lg::NOTICE, "Data packet handled");
    else
        lg::log(log_hlswriter, lg::NOTICE, "No stream");
}

void HlsWriter::handler(command::GopSlice const* slice) {
    bool const complete = assign_streams(slice);
    if (!complete)
        count_missed_stream();
    if (!complete && !_started)
        return;
    for (auto const& s : judged(slice))
        handle(s);
}

void HlsWriter::handle(SlicePtr const& slice) {
    _timeline_end = slice->_ts + slice->_duration;
    if (_buffer_gop)
        handle_buffered(slice);
    else
        handle_normal(slice);
}

std::vector<HlsWriter::SlicePtr> HlsWriter::judged(SlicePtr const& slice) {
    if (!_timeline_end)
        return {slice};
    Seconds const end = *_timeline_end;
    // The muxers take no time that goes back.
    if (microseconds(slice->_ts) < microseconds(end) - TimelineJudge::tolerance_us) {
        lg::limited(log_hlswriter, lg::WARNING, name(), ": a slice at ", as_double(slice->_ts),
                    " s, far behind the timeline at ", as_double(end), " s, put back on it");
        return {put_back(slice, end)};
    }
    auto judged = _judge.judge(slice, microseconds(slice->_ts), microseconds(end), now_time_us());
    if (judged.dropped > 0)
        lg::limited(log_hlswriter, lg::WARNING, name(), ": ", judged.dropped, " slices far ahead of the timeline at ",
                    as_double(end), " s on no timeline: dropped");
    std::vector<SlicePtr> out;
    Seconds at = end;
    for (auto const& held : judged.before) {
        auto const* far = static_cast<command::GopSlice const*>(held.get());
        if (judged.verdict == TimelineJudge::Verdict::step) {
            out.emplace_back(far);
            continue;
        }
        // Damage a source sends on every slice: through the limiter.
        lg::limited(log_hlswriter, lg::WARNING, name(), ": a slice at ", as_double(far->_ts),
                    " s, far ahead of the timeline at ", as_double(at), " s, put back on it");
        out.push_back(put_back(far, at));
        at += far->_duration;
    }
    if (judged.verdict == TimelineJudge::Verdict::step)
        lg::limited(log_hlswriter, lg::WARNING, name(), ": the slices stepped ahead from ", as_double(end), " s to ",
                    as_double(out.empty() ? slice->_ts : out.front()->_ts),
                    " s and went on from there: the segments follow them");
    if (judged.verdict != TimelineJudge::Verdict::held)
        out.push_back(slice);
    return out;
}

HlsWriter::SlicePtr HlsWriter::put_back(SlicePtr const& slice, Seconds start) const {
    boost::intrusive_ptr<command::GopSlice> moved(new command::GopSlice(*slice));
    Seconds const by = start - slice->_ts;
    Seconds const margin(TimelineJudge::tolerance_us, 1000000);
    moved->_ts = start;
    for (auto& p : moved->_packets) {
        auto const stream = p->stream();
        if (!stream || p->dts() == AV_NOPTS_VALUE)
            continue;
        auto const tb = stream->tb();
        auto const channel = stream->channel();
        Seconds const channel_start = channel ? seconds_of(channel->start_ts(), channel->tb()) : Seconds(0);
        Seconds const at = seconds_of(p->dts(), tb) + channel_start;
        // Packets of the slice that lay on the timeline already stay where they are.
        if (at < slice->_ts - margin || at > slice->_ts + slice->_duration + margin)
            continue;
        Seconds const ticks = by * Seconds(tb.denominator(), tb.numerator());
        p = new command::Delegate(p, stream, p->dts() + ticks.numerator() / ticks.denominator(), false);
    }
    return moved;
}

// Gives the slice's streams to the muxers still without one of their kind; true when
// every stream a quality carries has packets in the slice.
bool HlsWriter::assign_streams(command::GopSlice const* slice) {
    if (_channel_start_time == 0 && !slice->_packets.empty())
        if (auto channel = slice->_packets.front()->stream()->channel())
            _channel_start_time =
                static_cast<uint32_t>(boost::rational_cast<int64_t>(get_ts(channel->start_ts(), channel->tb())));
    std::set<std::string> seen;
    for (auto const& p : slice->_packets) {
        auto const stream = p->stream();
        if (!seen.insert(stream->name()).second)
            continue;
        if (auto const* v = video_of(stream.get())) {
            if (auto* entry = found_stream(_streams, v, "found video stream: "))
                for (auto* saver : entry->_savers)
                    saver->take_video(v);
        } else if (auto const* a = audio_of(stream.get())) {
            if (auto* entry = found_stream(_streams, a, "found audio stream: "))
                for (auto* saver : entry->_savers)
                    saver->take_audio(a);
        } else if (auto const* s = dynamic_cast<command::SubtitleStreamInfo const*>(stream.get())) {
            found_stream(_sub_streams, s, "found sub stream: ");
        }
    }
    if (_has_subtitle && _sub_stream)
        for (auto& [name, entry] : _sub_streams)
            for (auto* saver : entry._savers)
                saver->take_sub(_sub_stream);
    for (auto& [name, entry] : _data_streams)
        if (auto const* data = dynamic_cast<command::DataStreamInfo const*>(entry._stream.get()))
            for (auto* saver : entry._savers)
                saver->take_data(data);

    std::set<std::string> absent;
    for (auto const& [name, entry] : _streams)
        if (!seen.contains(name))
            absent.insert(name);
    bool const complete = absent.empty();
    // A subtitle or data stream not described holds back no segment, but is told as well.
    for (auto const* table : {&_sub_streams, &_data_streams})
        for (auto const& [name, entry] : *table)
            if (!entry._stream && !entry._savers.empty())
                absent.insert(name);
    // Every slice lacks a misspelt name: at most a line a second, naming what the slice holds.
    // A stream the slicer told missing is not told again for each slice that lacks it.
    for (auto const& gone : slice->_missing)
        absent.erase(gone);
    _missing.not_found(name(), {absent.begin(), absent.end()}, &seen);
    return complete;
}

void HlsWriter::count_missed_stream() {
    if (_missed_stream_is_failure == 0 || --_missed_stream_is_failure > 0)
        return;
    lg::log(log_hlswriter, lg::ERROR, "failures limit for missing stream, aborting.");
    exit_after_pause(1);
}

void HlsWriter::begin_slice(std::optional<Seconds> start) {
    _mux._tsbase = _tsbase_provider->tsbase();
    if (!_segment_start_ts_s)
        _segment_start_ts_s = start;
    _started = true;
}

void HlsWriter::log_cut(command::GopSlice const* slice) const {
    lg::log(log_hlswriter, lg::INFO, slice->_out_of_network ? "out of" : "in", " network slice, cutting");
    if (slice->_cue)
        lg::log(log_hlswriter, lg::NOTICE, "HlsWriter got cue: ", *slice->_cue,
                ", size: ", slice->_cue->raw_cue().second);
}

void HlsWriter::handle_normal(SlicePtr const& slice) {
    begin_slice(slice->_ts);
    bool const cue_out = slice->_cut && slice->_out_of_network;
    bool const cue_in = slice->_cut && !slice->_out_of_network;
    if (slice->_cut)
        log_cut(slice.get());
    if (cue_out) {
        if (_current_segment_duration > 0)
            close_segment();
        _segment_start_ts_s = slice->_ts;
        open_break(slice);
    }
    Seconds const length = written_length(*slice);
    cut_before(*slice, length);
    _is_discontinuity |= slice->_is_discontinuity;
    write_slice(slice.get());
    add_written(length);
    // A slice that ends in a hole (what came after it was dropped) is followed on by no
    // slice: waiting for the next to cut before it would hold the segment back by the hole.
    if (as_double(_current_segment_duration) >= _min_segment_duration_s || cue_in || length < slice->_duration)
        close_segment();
    if (cue_in)
        open_break(slice);
}

void HlsWriter::handle_buffered(SlicePtr const& slice) {
    begin_slice(_buffer_gops.empty() ? slice->_ts : _buffer_gops.front()->_ts);
    bool const cue_out = slice->_cut && slice->_out_of_network;
    if (slice->_cut)
        log_cut(slice.get());
    if (cue_out) {
        while (!_buffer_gops.empty())
            write_buffered_front();
        if (_current_segment_duration > 0)
            close_segment();
        _segment_start_ts_s = slice->_ts;
        open_break(slice);
    }
    _buffer_gops.push_back(slice);
    _current_buffer_duration += slice->_duration;
    if (cue_out)
        return;
    if (slice->_cut) {
        while (!_buffer_gops.empty())
            write_buffered_front();
        close_segment();
        open_break(slice);
        return;
    }
    if (as_double(_current_buffer_duration) < 1.5 * _min_segment_duration_s)
        return;
    while (!_buffer_gops.empty() && as_double(_current_segment_duration) < _min_segment_duration_s)
        write_buffered_front();
    close_segment();
}

void HlsWriter::open_break(SlicePtr const& slice) {
    // Breaks back to back: one segment starts at the return of one and the start of the
    // next, and a segment carries one mark, the start's.
    if (_opening_cut && !_opening_cut->_out_of_network && slice->_out_of_network)
        lg::log(log_hlswriter, lg::INFO, "a break starts at the return of the one before: its start is marked");
    _opening_cut = slice;
}

void HlsWriter::write_buffered_front() {
    SlicePtr const slice = _buffer_gops.front();
    _buffer_gops.pop_front();
    if (!_segment_start_ts_s)
        _segment_start_ts_s = slice->_ts;
    Seconds const length = written_length(*slice);
    cut_before(*slice, length);
    _is_discontinuity |= slice->_is_discontinuity;
    write_slice(slice.get());
    _current_buffer_duration -= slice->_duration;
    add_written(length);
}

void HlsWriter::cut_before(command::GopSlice const& slice, Seconds length) {
    if (_current_segment_duration == 0 || !_segment_start_ts_s)
        return;
    bool const follows = !apart(*_segment_start_ts_s + _current_segment_duration, slice._ts);
    if (follows && as_double(_current_segment_duration + length) <= 2 * _min_segment_duration_s)
        return;
    close_segment();
    _segment_start_ts_s = slice._ts;
}

HlsWriter::Seconds HlsWriter::written_length(command::GopSlice const& slice) const {
    if (as_double(slice._duration) <= 2 * _min_segment_duration_s)
        return slice._duration;
    Seconds const length = std::min(slice._duration, covered(slice));
    if (length < slice._duration)
        lg::limited(log_hlswriter, lg::WARNING, name(), ": a slice of ", as_double(slice._duration), " s holds ",
                    as_double(length), " s of media: the rest is a hole in the timeline");
    return length;
}

void HlsWriter::add_written(Seconds duration) {
    _current_segment_duration += duration;
    lg::log(log_hlswriter, lg::VERBOSE, "segment_duration=", as_double(_current_segment_duration),
            ", min_segment_duration=", _min_segment_duration_s);
}

// The data streams' packets come inside the slices, at their times among the pictures,
// or beside them.
void HlsWriter::write_slice(command::GopSlice const* slice) {
    for (auto const& early : messages)
        push_data_packet(early.get());
    messages.clear();
    for (auto const& p : slice->_packets) {
        std::string const name = p->stream()->name();
        if (push_data_packet(p.get()))
            continue;
        auto it = _streams.find(name);
        if (it == _streams.end()) {
            it = _sub_streams.find(name);
            if (it == _sub_streams.end())
                continue;
        }
        _in_segment.insert(name);
        for (auto* saver : it->second._savers)
            saver->push_packet(p.get(), _service_name, _service_provider);
    }
}

bool HlsWriter::push_data_packet(command::MediaPacket const* packet) {
    auto const stream = packet->stream();
    auto it = stream ? _data_streams.find(stream->name()) : _data_streams.end();
    if (it == _data_streams.end())
        return false;
    for (auto* saver : it->second._savers)
        saver->push_packet(packet, _service_name, _service_provider);
    return true;
}

void HlsWriter::close_segment(bool cut_by_stop) {
    lg::log(log_hlswriter, lg::VERBOSE, "saving segment, duration = ", as_double(_current_segment_duration));
    boost::intrusive_ptr<command::HlsBundle> bundle(new command::HlsBundle);
    bundle->_is_discontinuity = _is_discontinuity;
    bundle->_attributes = _attributes;
    set_cue_state(*bundle);
    Seconds const start = _segment_start_ts_s.value_or(Seconds(0));
    bool const follows = !_last_segment_end || !apart(*_last_segment_end, start);
    // A player told of the hole jumps it instead of waiting in it.
    if (!follows)
        bundle->_is_discontinuity = true;
    _last_segment_end = start + _current_segment_duration;
    bundle->_segtime_ms = milliseconds(named_start(start, follows, *bundle));
    lg::log(log_hlswriter, lg::DEBUG, "segment_start_ts_s=", start.numerator(), "/", start.denominator(),
            " channel_start_time=", _channel_start_time);
    bundle->_duration_ms = static_cast<uint64_t>(milliseconds(_current_segment_duration));
    if (_in_cue) {
        bundle->_elapsed = _elapsed;
        _elapsed += bundle->_duration_ms;
    }
    _is_discontinuity = false;
    _current_segment_duration = 0;
    _wrote_segment = true;
    // The last segment, cut by the stop, may end before a stream's last packet came.
    if (!cut_by_stop)
        count_lost();
    _in_segment.clear();
    fill_chunks(*bundle);
    int32_t const counter = _segment_count;
    ++_segment_count;
    if (_save_sequence)
        save_sequence();
    _segment_start_ts_s.reset();
    _encryption.seal(*bundle, counter, name());
    pass_command(bundle);
}

// A live channel's names stay on the wall clock, whatever its source's clock does; a
// file's are its media's times.
HlsWriter::Seconds HlsWriter::named_start(Seconds start, bool follows, command::HlsBundle& bundle) {
    if (!_names && Filter::live_fed())
        _names.emplace(Seconds(std::lround(_min_segment_duration_s * 1000), 1000));
    if (!_names)
        return start;
    auto const named = _names->name(start, _current_segment_duration, follows, Seconds(now_time_us(), 1000000));
    if (named.jumped) {
        lg::limited(log_hlswriter, lg::NOTICE, name(), ": segment names start anew on the wall clock at ",
                    milliseconds(named.start), ", ", as_double(named.start - start),
                    " s from their media's times: the media's timeline left the wall clock");
        bundle._is_discontinuity = true;
    }
    return named.start;
}

void HlsWriter::count_lost() {
    for (auto const& [quality, stream] : _carried)
        if (!_in_segment.contains(stream))
            ++_lost[{quality, stream}];
}

// The segment that starts at a cue carries its mark; one inside a break says so.
void HlsWriter::set_cue_state(command::HlsBundle& bundle) {
    auto const opening = std::exchange(_opening_cut, nullptr);
    if (!opening) {
        bundle._in_cue = _in_cue;
        return;
    }
    bundle._cut = true;
    bundle._out_of_network = opening->_out_of_network;
    bundle._cue = opening->_cue;
    _in_cue = opening->_out_of_network;
    _elapsed = 0;
}

void HlsWriter::fill_chunks(command::HlsBundle& bundle) {
    // Without encryption the IV only carries the segment counter in its last four bytes.
    iv.fill(0);
    for (int i = 0; i < 4; ++i)
        iv[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(_segment_count) >> (24 - 8 * i));
    std::string const iv_text = "0x" + util::toHex(iv.data(), static_cast<int>(iv.size()));
    for (auto const& [id, saver] : _qualities) {
        saver->flush();
        auto& chunk = bundle._chunks[id];
        saver->take_output(chunk._bindata);
        chunk._iv = iv_text;
        chunk._video = saver->video();
        chunk._audio = saver->audio();
        chunk._sub = saver->sub();
        chunk._data = saver->data();
    }
}

void HlsWriter::save_sequence() const {
    flowassembler::ModuleConfig config(name());
    config._ptree->put("segment_count", _segment_count);
    config.save();
}

void HlsWriter::handler(command::Stop const* stop) {
    // Nothing more will tell a glitch from a step.
    for (auto const& held : _judge.release())
        handle(static_cast<command::GopSlice const*>(held.get()));
    while (!_buffer_gops.empty())
        write_buffered_front();
    if (_current_segment_duration > 0) {
        lg::log(log_hlswriter, lg::INFO, "Save final chunk");
        close_segment(true);
    }
    pass_command(stop);
}

uint32_t FileTsBaseProvider::tsbase() {
    try {
        std::ifstream in(_path);
        uint32_t value = 0;
        if (in >> value)
            return value;
    } catch (std::exception const&) {
    }
    return 0;
}

}  // namespace zq::korvalis::tessaline
