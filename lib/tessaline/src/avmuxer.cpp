// AVMuxer: writes chosen streams into one FFmpeg output (file, URL or named pipe), rebuilt after failures.
#include "tessaline/avmuxer.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "tessaline/credentials.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_avmuxer("avmuxer");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

stream_vec automatic_slots() {
    return {{"", 0}, {"", 0}};
}

int seconds_to_ms(int s) {
    return static_cast<int>(std::clamp<long>(s * 1000L, INT_MIN, INT_MAX));
}

// Text inserted before the extension of the last path component, or appended when
// that component has none.
std::string insert_before_extension(std::string const& uri, std::string const& text) {
    size_t base = uri.find_last_of('/') + 1;
    if (base == 0 && uri.starts_with("file:"))
        base = 5;
    size_t const dot = uri.rfind('.');
    if (dot == std::string::npos || dot <= base)
        return uri + text;
    return uri.substr(0, dot) + text + uri.substr(dot);
}

std::string local_path(std::string const& uri) {
    return uri.starts_with("file:") ? uri.substr(5) : uri;
}

// Whether a file of this machine holds a byte at least.
bool holds_bytes(std::string const& uri) {
    std::error_code ec;
    auto const size = std::filesystem::file_size(local_path(uri), ec);
    return !ec && size > 0;
}

// A file of this machine, as FFmpeg reads the name: a path, relative ones too, or a
// "file:" URL. Opened again, FFmpeg would start it afresh.
bool is_local_file(std::string const& uri) {
    char const* protocol = util::is_pipe(uri) ? nullptr : avio_find_protocol_name(uri.c_str());
    return protocol && std::string_view(protocol) == "file";
}

}  // namespace

AVMuxer::AVMuxer(std::string const& uri, std::string const& service_name, std::string const& service_provider,
                 stream_vec streams_order, std::string const& format, int rotation_period_s, int check_context_s)
    : _streams_order(std::move(streams_order)),
      _format(format.empty() ? format_for(uri) : format),
      _conf_uri(uri),
      _uri(uri),
      _service_name(service_name),
      _service_provider(service_provider),
      _rotation_period_ms(seconds_to_ms(rotation_period_s)),
      _check_context_ms(seconds_to_ms(check_context_s)),
      _old_mode(_streams_order.empty()),
      _timer_target(std::make_shared<TimerTarget>()),
      _avpkt(av_packet_alloc()),
      _missing(log_avmuxer),
      _check(log_avmuxer) {
    if (!_avpkt)
        throw std::bad_alloc();
    ffmpeg::Init();
    _timer_target->muxer = this;
    if (_old_mode)
        _streams_order = automatic_slots();
    if (is_file(uri) && _rotation_period_ms > 0) {
        _uri = fresh_file_uri();
        arm(_rotation_guard, _rotation_period_ms, &AVMuxer::set_rotate_flag);
    } else if (util::is_pipe(uri)) {
        _pipe = std::make_unique<util::NamedPipe>(uri.substr(5));
    }
    if (_check_context_ms > 0)
        arm(_context_timeout, _check_context_ms, &AVMuxer::check_context);
}

AVMuxer::~AVMuxer() {
    {
        std::lock_guard lock(_timer_target->mx);
        _timer_target->muxer = nullptr;
    }
    _rotation_guard.cancel();
    _context_timeout.cancel();
    finish_output();
}

bool AVMuxer::is_file(std::string const& uri) {
    return uri.starts_with("/") || (uri.size() > 4 && uri.starts_with("file:"));
}

std::string AVMuxer::add_timestamp_to_uri(std::string const& uri) {
    return insert_before_extension(uri, "_" + std::to_string(std::time(nullptr)));
}

// The guess the ffmpeg program makes of a file name without -f; FLV, which rtmp:// takes,
// where the name says nothing.
std::string AVMuxer::format_for(std::string const& uri) {
    std::string const name = util::is_pipe(uri) ? uri.substr(5) : uri;
    AVOutputFormat const* guessed = av_guess_format(nullptr, name.c_str(), nullptr);
    return guessed ? guessed->name : "flv";
}

// The timestamped name of now, made unique when a file of that name exists already.
std::string AVMuxer::fresh_file_uri() const {
    std::string const stamp = "_" + std::to_string(std::time(nullptr));
    std::string uri = insert_before_extension(_conf_uri, stamp);
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(local_path(uri), ec); ++n)
        uri = insert_before_extension(_conf_uri, stamp + "-" + std::to_string(n));
    return uri;
}

void AVMuxer::arm(utility::TimerGuard& guard, int msec, void (AVMuxer::*task)()) {
    guard.reset(
        [target = _timer_target, task] {
            std::lock_guard lock(target->mx);
            if (target->muxer)
                (target->muxer->*task)();
        },
        msec);
}

void AVMuxer::set_rotate_flag() {
    _rotate_on_next_key_frame = true;
    utility::logger::log(log_avmuxer, INFO, "Rotate on next key frame");
    arm(_rotation_guard, _rotation_period_ms, &AVMuxer::set_rotate_flag);
}

// Watches the first output only: one that came up and was closed again (its streams
// ended, or the job is ending) is no failure.
void AVMuxer::check_context() {
    if (_opened_once || _done)
        return;
    utility::logger::log(log_avmuxer, ERROR, "Could not create muxer context in ", _check_context_ms,
                         "ms. Stopping ...");
    fail_job("could not create muxer context in " + std::to_string(_check_context_ms) + " ms");
}

// The StopAll downstream serves a muxer outside a built job; in a job every module is
// stopped, so the job ends at once instead of waiting for the other modules' StopAll.
void AVMuxer::fail_job(std::string const& why) {
    JobFailure::record("output " + credentials::stripped(_conf_uri) + ": " + why);
    pass_command(new command::StopAll);
    flowassembler::stop_job();
}

void AVMuxer::handler(command::StartAll const*) {
    _missing.watch(*this, [this] { return _done ? details::MissingStreams::Names{} : missing_streams(); });
}

void AVMuxer::handler(command::StreamInfo const* s) {
    // A stream waits for a usable description; the muxer is built without it meanwhile.
    if (!_check.usable(*s, StreamUse::coded, name()))
        return;
    _missing.came(s->name());
    process_stream_info(s);
}

void AVMuxer::process_stream_info(boost::intrusive_ptr<command::StreamInfo const> const& s) {
    auto const name = s->name();
    if (_done || _rejected_streams.contains(name) || _ctx || _streams.contains(name))
        return;
    utility::logger::log(log_avmuxer, NOTICE, "StreamInfo: ", *s);
    if (_old_mode) {
        if (_streams_order[0].first.empty() && is_video(*s)) {
            _streams_order[0] = {name, -1};
            _streams[name] = s;
        }
        if (_streams_order[1].first.empty() && is_audio(*s)) {
            _streams_order[1] = {name, -1};
            _streams[name] = s;
        }
    }
    auto chosen = std::find_if(_streams_order.begin(), _streams_order.end(),
                               [&](auto const& entry) { return entry.first == name; });
    if (chosen == _streams_order.end()) {
        utility::logger::log(log_avmuxer, NOTICE, "Reject stream ", name);
        _rejected_streams.insert(name);
        return;
    }
    _streams.emplace(name, s);
    if (complete()) {
        _backup_streams = _streams;
        build_when_due();
    }
}

void AVMuxer::build_when_due() {
    if (!_failing_since || std::chrono::steady_clock::now() >= _next_try)
        reset_muxer_ctx();
}

void AVMuxer::handler(command::MediaPacket const* p) {
    auto const s = p->stream();
    if (_done || _rejected_streams.contains(s->name()) || pausing(1))
        return;
    write_held();
    // The held packets may have met a stall: the pause holds for this packet too.
    if (!_ctx) {
        if (!pausing(1))
            hold_or_drop(p);
        return;
    }
    if (!_streams.contains(s->name()))
        return;
    if (_rotate_on_next_key_frame && p->is_keyframe() && is_video(*s))
        rotate();
    if (_ctx)
        process_packet(*p);
}

void AVMuxer::handler(command::GopSlice const* g) {
    if (_done || pausing(g->_packets.size()))
        return;
    _fed_slices = true;
    // A slice begins a GOP: every stream may start a new file here.
    if (_ctx && _rotate_on_next_key_frame)
        rotate();
    for (auto const& p : g->_packets) {
        if (_done)
            return;
        if (!_ctx) {
            if (!pausing(1))
                hold_or_drop(p);
            continue;
        }
        if (!_streams.contains(p->stream()->name()))
            continue;
        write_held();
        if (_ctx)
            process_packet(*p);
    }
}

void AVMuxer::handler(command::EndOfStream const* e) {
    utility::logger::log(log_avmuxer, NOTICE, "handler: ", *e);
    if (_done)
        return;
    if (is_chosen(e->stream()->name()))
        _ended_streams.insert(e->stream()->name());
    if (all_streams_ended()) {
        utility::logger::log(log_avmuxer, WARNING, "All streams ended");
        finish_output();
    }
}

// What comes after the job's end (a source still reading while the job stops) would only
// start a new file.
void AVMuxer::handler(command::StopAll const* m) {
    if (!_done) {
        report_missing_streams();
        report_failed_build();
        finish_output();
        report_discarded();
        _done = true;
    }
    Filter::handler(m);
}

bool AVMuxer::is_chosen(std::string const& name) const {
    return std::any_of(_streams_order.begin(), _streams_order.end(),
                       [&](auto const& entry) { return entry.first == name; });
}

// Every chosen stream, not only those described so far: a branch that ends early must
// not close the output before a slower branch has described its stream.
bool AVMuxer::all_streams_ended() const {
    return std::all_of(_streams_order.begin(), _streams_order.end(),
                       [&](auto const& entry) { return !entry.first.empty() && _ended_streams.contains(entry.first); });
}

// Once the set was complete its copy is kept, and then every stream came.
details::MissingStreams::Names AVMuxer::missing_streams() const {
    if (!_backup_streams.empty())
        return {};
    static char const* const automatic_kinds[] = {"the first video stream", "the first audio stream"};
    details::MissingStreams::Names missing;
    for (size_t i = 0; i < _streams_order.size(); ++i)
        if (!_streams.contains(_streams_order[i].first))
            missing.push_back(_old_mode ? automatic_kinds[i] : _streams_order[i].first);
    return missing;
}

// A chosen stream that never came leaves the output unwritten: the job fails, naming it,
// unless it was stopped before its inputs ended (the stream may have been on its way).
void AVMuxer::report_missing_streams() {
    if (_missing.report_end(credentials::stripped(_conf_uri), missing_streams()) && !messages.empty())
        utility::logger::log(log_avmuxer, WARNING, "No output was written; ", messages.size(), " held packets dropped");
}

// Packets were lost while the output could not be built, however briefly.
void AVMuxer::report_failed_build() {
    close_failure_run();
    if (!_failing_since)
        return;
    utility::logger::log(log_avmuxer, ERROR, "No output at the end: ", _failure_text);
    JobFailure::record("output " + credentials::stripped(_conf_uri) + ": " + _failure_text);
}

// Without an output, the saved descriptions (and the packet's own) may build one; the
// packet waits for the next packet either way.
void AVMuxer::hold_or_drop(MediaPktPtr const& p) {
    auto const backup = _backup_streams;
    for (auto const& entry : backup)
        process_stream_info(entry.second);
    // The packet's own description is checked as one that comes alone would be.
    if (_check.usable(*p->stream(), StreamUse::coded, name()))
        process_stream_info(p->stream());
    // A complete set whose build failed is tried again here once the pause is over.
    if (!_ctx && !_done && complete())
        build_when_due();
    if (_done || !_streams.contains(p->stream()->name()))
        return;
    messages.push_back(p);
    if (messages.size() > max_held_packets)
        messages.pop_front();
}

void AVMuxer::write_held() {
    if (!_ctx || messages.empty())
        return;
    auto const held = std::move(messages);
    messages.clear();
    for (auto const& p : held) {
        if (_rotate_on_next_key_frame && p->is_keyframe() && is_video(*p->stream()))
            rotate();
        if (!_ctx)
            return;
        process_packet(*p);
    }
}

void AVMuxer::process_packet(command::MediaPacket const& p) {
    if (!begins_output(p))
        return;
    auto const s = p.stream();
    utility::logger::log(log_avmuxer, DEBUG, "mediapacket:", p);
    if (dynamic_cast<command::DataStreamInfo const*>(s.get()))
        utility::logger::log(log_avmuxer, NOTICE, "Data mediapacket:", p);
    bool const video = is_video(*s);
    bool const has_dts = p.dts() != AV_NOPTS_VALUE;
    if (video && has_dts)
        _last_mux_dts = p.dts();
    AVStream* st = _ctx->stream(s->name());
    if (!st)
        return;

    if (mux::attach_payload(_avpkt.get(), p))
        utility::logger::log(log_avmuxer, VERBOSE, "AVMuxer copy delegated packet");
    // A packet without a dts keeps its pts unknown too; only video gets a stand-in dts.
    _avpkt->dts = has_dts ? p.dts() : video ? _last_mux_dts + 1 : AV_NOPTS_VALUE;
    _avpkt->pts = mux::pts_of(p);
    _avpkt->duration = p.duration();
    _avpkt->stream_index = st->index;
    auto const tb = s->tb();
    av_packet_rescale_ts(_avpkt.get(), tsconvert::to_av(tb), st->time_base);
    int ret = av_interleaved_write_frame(_ctx->format_context(), _avpkt.get());
    av_packet_unref(_avpkt.get());
    if (ret >= 0) {
        if (_recovering)
            written_again();
    } else if (_ctx->stalled()) {
        stall();
    } else {
        utility::logger::limited(log_avmuxer, WARNING, "[", s->name(),
                                 "] av_interleaved_write_frame error: ", ffmpeg::Error(ret));
        count_failure();
    }
}

// The video of an output begins on a key frame, so that its first pictures decode; the
// video packets before it are left out. The other streams are written as they come: a
// faster branch may have brought all of its sound before the first picture. Slices begin
// on key frames already. A video that brings no key frame for a long while is written
// all the same.
bool AVMuxer::begins_output(command::MediaPacket const& p) {
    if (!_awaiting_key_frame || _fed_slices || !is_video(*p.stream()))
        return true;
    if (!p.is_keyframe() && ++_before_key_frame <= key_frame_wait_packets)
        return false;
    _awaiting_key_frame = false;
    if (!p.is_keyframe())
        utility::logger::log(log_avmuxer, WARNING, name(), ": no key frame in the first ", key_frame_wait_packets,
                             " video packets of output ", credentials::stripped(_uri), "; it begins without one");
    else if (_before_key_frame)
        utility::logger::log(log_avmuxer, NOTICE, name(), ": ", _before_key_frame,
                             " video packets before the first key frame left out of ", credentials::stripped(_uri));
    return true;
}

// The output is dropped by itself: the rest of the job goes on. A build a stall time
// later tries the destination again.
void AVMuxer::stall() {
    _discarded += messages.size();
    utility::logger::log(log_avmuxer, WARNING, name(), ": output ", credentials::stripped(_conf_uri),
                         " took no bytes for ", _watch.limit_ms(), " ms: dropped, built again in ", _watch.stall_ms(),
                         " ms; what comes meanwhile is discarded");
    drop_output();
    _stalled_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_watch.stall_ms());
    _recovering = true;
}

// What senders discarded at the full queue of the stalled output is counted here too.
bool AVMuxer::pausing(size_t packets) {
    _discarded += take_discarded();
    if (!_stalled_until)
        return false;
    if (std::chrono::steady_clock::now() < *_stalled_until) {
        _discarded += packets;
        return true;
    }
    _stalled_until.reset();
    return false;
}

void AVMuxer::written_again() {
    _recovering = false;
    utility::logger::log(log_avmuxer, WARNING, name(), ": output ", credentials::stripped(_conf_uri),
                         " written again after a stall; ", _discarded, " packets discarded meanwhile");
    _discarded_before += _discarded;
    _discarded = 0;
}

// Packets lost to a stalled destination make the job fail, though it ran on.
void AVMuxer::report_discarded() {
    uint64_t const all = _discarded_before + _discarded + take_discarded();
    if (!all)
        return;
    std::string const why = std::to_string(all) + " packets discarded while its destination took no bytes";
    utility::logger::log(log_avmuxer, ERROR, name(), ": output ", credentials::stripped(_conf_uri), ": ", why);
    JobFailure::record("output " + credentials::stripped(_conf_uri) + ": " + why);
}

void AVMuxer::count_failure() {
    if (--_errlim >= 0)
        return;
    utility::logger::limited(log_avmuxer, WARNING, "Error threshold reached");
    drop_output();
    _errlim = default_error_limit;
}

// A file built again goes on in a new file, so that what it held is kept; one that holds
// nothing (a full disk took no byte of it) is opened again rather than left beside a new
// one at every try. Rotation stays with the paths that is_file names.
void AVMuxer::reset_muxer_ctx() {
    if (_uri_used && is_local_file(_conf_uri) && holds_bytes(_uri)) {
        _uri = fresh_file_uri();
        _uri_used = false;
    }
    utility::logger::log(log_avmuxer, NOTICE, "Resetting muxer context");
    try {
        std::string const target = _pipe ? "pipe:" + std::to_string(_pipe->get_fd()) : _uri;
        auto ctx = std::make_unique<details::AVMuxerContext>(_streams, _streams_order, target, _format, _service_name,
                                                             _service_provider, _options, _watch);
        _ctx = std::move(ctx);
        _awaiting_key_frame =
            std::any_of(_streams.begin(), _streams.end(), [](auto const& s) { return is_video(*s.second); });
        _before_key_frame = 0;
        _has_output = true;
        _opened_once = true;
        _uri_used = true;
        close_failure_run();
        _failing_since.reset();
    } catch (std::exception const& e) {
        drop_output();
        if (_recovering)
            return retry_after_stall(e.what());
        note_build_failure(e.what());
    }
}

// A destination that stalled and now cannot be reached at all is still that output's
// trouble alone: it is tried again a stall time later.
void AVMuxer::retry_after_stall(std::string const& text) {
    utility::logger::log(log_avmuxer, WARNING, "Can't create AVMuxer ", text, "; tried again in ", _watch.stall_ms(),
                         " ms");
    _stalled_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_watch.stall_ms());
}

// The first of a run of equal failures is logged at once, the others only counted: a
// build is tried for every packet that finds no output.
void AVMuxer::note_build_failure(std::string const& text) {
    auto const now = std::chrono::steady_clock::now();
    if (!_failing_since)
        _failing_since = now;
    _next_try = now + std::chrono::milliseconds(create_retry_ms);
    if (_failure_count == 0 || text != _failure_text) {
        close_failure_run();
        utility::logger::log(log_avmuxer, WARNING, "Can't create AVMuxer ", text);
        _failure_text = text;
    }
    ++_failure_count;
    if (now - *_failing_since < std::chrono::milliseconds(create_give_up_ms))
        return;
    close_failure_run();
    utility::logger::log(log_avmuxer, ERROR, "No output in ", create_give_up_ms, " ms: ", text);
    _done = true;
    fail_job(text);
}

void AVMuxer::close_failure_run() {
    if (_failure_count > 1)
        utility::logger::log(log_avmuxer, WARNING, "Can't create AVMuxer: the failure above came ", _failure_count,
                             " times in all");
    _failure_count = 0;
}

void AVMuxer::drop_output() {
    messages.clear();
    _streams.clear();
    _rejected_streams.clear();
    if (_old_mode)
        _streams_order = automatic_slots();
    _ctx.reset();
    _has_output = false;
    _ended_streams.clear();
}

// Completes the container, so the file is playable, then drops the output; a pending
// rotation is not served by this last write.
void AVMuxer::finish_output() {
    _rotate_on_next_key_frame = false;
    write_held();
    if (_ctx) {
        if (int ret = _ctx->write_trailer(); ret < 0)
            utility::logger::log(log_avmuxer, WARNING, "Can't write trailer: ", ffmpeg::Error(ret));
    }
    drop_output();
}

void AVMuxer::rotate() {
    if (!_ctx)
        return;
    utility::logger::log(log_avmuxer, INFO, "Rotate, saved: ", _uri);
    _ctx->write_trailer();
    _uri = fresh_file_uri();
    _uri_used = false;
    reset_muxer_ctx();
    _rotate_on_next_key_frame = false;
}

}  // namespace zq::korvalis::tessaline
