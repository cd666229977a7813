// VTTWriter: writes one subtitle stream live as WebVTT, with empty heartbeat cues while none come.
#include "tessaline/vttwriter.hpp"

#include <stdexcept>
#include <utility>

#include "tessaline/credentials.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/tsconvert.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Writes one named subtitle stream to a WebVTT output and fills its silences with empty cues.
// Media packets drive it: audio or video starts the clock _start_ts, each timed cue of the wanted
// stream moves the clock to its end, and a timer posts heartbeat() for the gaps. Cues and
// heartbeats both ask writable() before write(). An output that stalls is closed, its cues are
// counted as discarded, and writable() opens it again later. At StopAll the discarded cues are
// recorded as a job failure.
utility::logger::category log_vttwriter("vttwriter");

[[noreturn]] void fail(std::string const& text) {
    utility::logger::log(log_vttwriter, utility::logger::ERROR, text);
    throw std::runtime_error(text);
}

// The codec context whose parameters describe the output stream.
ffmpeg::CodecContextPtr get_codec_context() {
    // A decoder serves here because nothing is encoded: the context only supplies codec
    // parameters, which init_context() copies before it is freed.
    AVCodec const* codec = avcodec_find_decoder_by_name("webvtt");
    if (!codec)
        fail("Can't find codec for webvtt");
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        fail("Can't create codec context");
    ctx->codec_type = AVMEDIA_TYPE_SUBTITLE;
    ctx->codec_id = codec->id;
    ctx->time_base = tsconvert::av_microseconds;
    if (int ret = avcodec_open2(ctx.get(), codec, nullptr); ret < 0)
        fail("Can't open codec for webvtt: " + ffmpeg::Error(ret).text());
    return ctx;
}

}  // namespace

VTTWriter::VTTWriter(std::string const& uri, std::string const& stream, int heartbeat_period_ms)
    : _uri(uri),
      _stream(stream),
      _heartbeat_period(heartbeat_period_ms),
      _pkt(av_packet_alloc()),
      _empty_pkt(av_packet_alloc()),
      _missing(log_vttwriter) {
    // A period of 0 would leave the clock standing in heartbeat() and arm the timer again without
    // delay.
    if (heartbeat_period_ms < 1)
        throw std::invalid_argument("VTTWriter heartbeat period must be at least 1 ms");
    // The empty packet gets a reference-counted buffer even at size 0, so heartbeat() can
    // reference it again and again.
    if (!_pkt || !_empty_pkt || av_new_packet(_empty_pkt.get(), 0) < 0)
        throw std::bad_alloc();
    // The pipe is made once and outlives a stall: init_context() builds its target from the same
    // descriptor each time.
    if (util::is_pipe(uri))
        _pipe = std::make_unique<util::NamedPipe>(uri.substr(5));
}

// Does nothing while an output is open, so it can be called for each packet. All is built in local
// variables and moved to the members at the end; a throw on the way leaves the writer without an
// output, and a later call starts afresh.
void VTTWriter::init_context() {
    if (_ofmt)
        return;
    std::string const target = _pipe ? "pipe:" + std::to_string(_pipe->get_fd()) : _uri;
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, "webvtt", target.c_str());
    mux::OutputPtr ofmt(raw);
    if (!ofmt) {
        utility::logger::log(log_vttwriter, utility::logger::ERROR, "Can't open output context");
        throw std::runtime_error("avformat_alloc_output_context2 error");
    }
    AVStream* st = avformat_new_stream(ofmt.get(), nullptr);
    if (!st)
        throw std::bad_alloc();
    st->id = static_cast<int>(ofmt->nb_streams) - 1;
    st->time_base = tsconvert::av_microseconds;
    if (avcodec_parameters_from_context(st->codecpar, get_codec_context().get()) < 0)
        throw std::bad_alloc();
    // A copy, so that each opening starts from the full set in _options.
    auto options = _options;
    std::unique_ptr<mux::OutputIO> io;
    try {
        io = std::make_unique<mux::OutputIO>(target, _watch, options);
    } catch (mux::OpenError const& e) {
        fail("Can't open IO for webvtt: " + ffmpeg::Error(e.code()).text());
    }
    ofmt->pb = io->context();
    // Tells libavformat that pb belongs to the caller, here the OutputIO, and is not its own to
    // close.
    ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Added after the IO is opened, so it goes to the muxer, which then flushes after each packet.
    // Otherwise a live cue could wait in the buffer for later ones.
    options["flush_packets"] = "1";
    if (int ret = mux::write_header(ofmt.get(), options, log_vttwriter, " to VTTWriter"); ret < 0)
        fail("Can't write header: " + ffmpeg::Error(ret).text());
    utility::logger::log(log_vttwriter, utility::logger::INFO, "VTTWriter successfully created");
    _io = std::move(io);
    _ofmt = std::move(ofmt);
}

void VTTWriter::handler(command::StartAll const*) {
    // The names still awaited: the wanted stream until it is found or its absence has been
    // reported, then none.
    _missing.watch(*this, [this] {
        return _found || _end_reported ? details::MissingStreams::Names{} : details::MissingStreams::Names{_stream};
    });
}

// Once the wanted stream has come, this is true for any stream, so the callers still compare the
// name themselves.
bool VTTWriter::found(command::StreamInfo const& s) {
    if (_found || s.name() == _stream)
        return _found = true;
    _missing.came(s.name());
    return false;
}

void VTTWriter::handler(command::SubtitleStreamInfo const* s) {
    found(*s);
    if (s->name() != _stream)
        return;
    auto const codec = s->codec();
    // Payloads are passed to the muxer unchanged, so another subtitle codec cannot be written.
    if (codec == "webvtt")
        return;
    utility::logger::log(log_vttwriter, utility::logger::WARNING, "Unexpected codec ", codec);
    throw std::runtime_error("Unexpected codec " + codec);
}

void VTTWriter::handler(command::MediaPacket const* p) {
    auto const s = p->stream();
    AVRational const tb = tsconvert::to_av(s->tb());
    bool const has_dts = p->dts() != AV_NOPTS_VALUE;
    if (!_start_ts) {
        // During a stall the reopening is left to writable(), which keeps to the waiting time.
        if (!_stalled_until)
            init_context();
        if (is_audio_or_video(*s) && has_dts) {
            // The clock is kept in microseconds: a dts of 90000 at 1/90000 becomes 1000000.
            _start_ts = av_rescale_q(p->dts(), tb, tsconvert::av_microseconds);
            arm_heartbeat(_heartbeat_period);
        }
    }
    if (!found(*s)) {
        _missing.not_found(name(), {_stream});
        return;
    }
    if (s->name() != _stream)
        return;
    if (writable()) {
        mux::attach_payload(_pkt.get(), *p);
        _pkt->dts = p->dts();
        _pkt->pts = mux::pts_of(*p);
        _pkt->duration = p->duration();
        write(tb);
    } else {
        ++_discarded;
    }
    // Without a dts the cue's end is unknown, so the clock and the armed timer stay as they are.
    if (!has_dts)
        return;
    // The clock moves to the cue's end, whether the cue was written or discarded, and the next
    // heartbeat waits for its duration plus one period. At 1/90000, dts 180000 and duration 90000
    // set the clock to 3000000; with a period of 1000 the timer runs 2000 ms.
    _start_ts = av_rescale_q(p->dts() + p->duration(), tb, tsconvert::av_microseconds);
    arm_heartbeat(_heartbeat_period + static_cast<int>(av_rescale_q(p->duration(), tb, tsconvert::av_milliseconds)));
}

// The clock goes on while a stalled output is closed.
void VTTWriter::heartbeat() {
    if (!_start_ts)
        return;
    _empty_pkt->pts = _empty_pkt->dts = *_start_ts;
    // In microseconds, so the empty cue lasts 1 ms.
    _empty_pkt->duration = 1000;
    // write() rescales and unreferences _pkt, so the empty packet is lent to it by reference and
    // stays intact. Asking writable() here also lets a stalled output be reopened while no cues
    // come.
    if (writable() && av_packet_ref(_pkt.get(), _empty_pkt.get()) >= 0)
        write(tsconvert::av_microseconds);
    *_start_ts += int64_t{_heartbeat_period} * 1000;
    arm_heartbeat(_heartbeat_period);
}

// The timer only posts the heartbeat to this filter's queue; a heartbeat posted before
// a later cue re-armed the timer is stale and does nothing.
void VTTWriter::arm_heartbeat(int msec) {
    // If a heartbeat armed as 7 is still queued when a cue arms 8, it finds 8 in _armed and ends.
    unsigned const armed = ++_armed;
    guard.reset(
        weak_from_this(),
        [this, armed] {
            schedule([this, armed] {
                if (armed == _armed)
                    heartbeat();
            });
        },
        msec);
}

void VTTWriter::write(AVRational from) {
    AVStream* st = _ofmt->streams[0];
    _pkt->stream_index = st->index;
    // The time base is read from the stream each time, since the muxer may replace the one set in
    // init_context() when it writes the header.
    av_packet_rescale_ts(_pkt.get(), from, st->time_base);
    int const ret = av_interleaved_write_frame(_ofmt.get(), _pkt.get());
    av_packet_unref(_pkt.get());
    if (ret >= 0 && _recovering) {
        _recovering = false;
        utility::logger::log(log_vttwriter, utility::logger::WARNING, name(), ": ", credentials::stripped(_uri),
                             " written again after a stall; ", _discarded, " cues discarded meanwhile");
        // Moved to the running total, so the next recovery message counts only its own stall while
        // StopAll still sees all of them.
        _discarded_before += _discarded;
        _discarded = 0;
    } else if (ret < 0 && _io->stalled()) {
        stall();
    } else if (ret < 0) {
        utility::logger::log(log_vttwriter, utility::logger::WARNING, _name,
                             "av_interleaved_write_frame error: ", ffmpeg::Error(ret));
    }
}

void VTTWriter::stall() {
    utility::logger::log(log_vttwriter, utility::logger::WARNING, name(), ": output ", credentials::stripped(_uri),
                         " took no bytes for ", _watch.limit_ms(), " ms: dropped, opened again in ", _watch.stall_ms(),
                         " ms; the cues that come meanwhile are discarded");
    // The format context goes first, as its pb points into _io.
    _ofmt.reset();
    _io.reset();
    _stalled_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_watch.stall_ms());
    _recovering = true;
}

// What senders discarded at the full queue of the stalled writer is counted here too. An
// output that cannot be opened again is tried again a stall time later.
bool VTTWriter::writable() {
    _discarded += take_discarded();
    if (_stalled_until && std::chrono::steady_clock::now() >= *_stalled_until) {
        // Cleared before the attempt, so a success leaves no stall behind; a failure sets a new
        // waiting time.
        _stalled_until.reset();
        try {
            init_context();
        } catch (std::exception const& e) {
            utility::logger::log(log_vttwriter, utility::logger::WARNING, name(), ": ", e.what(), "; tried again in ",
                                 _watch.stall_ms(), " ms");
            _stalled_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_watch.stall_ms());
        }
    }
    return _ofmt != nullptr;
}

// Only the first StopAll reports a stream that never came; cues discarded for a stalled
// destination fail the job.
void VTTWriter::handler(command::StopAll const* m) {
    // The exchange stands first so that the flag is set even when the stream was found.
    if (!std::exchange(_end_reported, true) && !_found)
        _missing.report_end(name(), {_stream});
    // Adds earlier stalls, the present one and what senders dropped at the queue: 5, 2 and 1 make
    // 8. A stall that was recovered from therefore still fails the job if it cost cues.
    uint64_t const all = _discarded_before + _discarded + take_discarded();
    if (all) {
        std::string const why = std::to_string(all) + " cues discarded while its destination took no bytes";
        utility::logger::log(log_vttwriter, utility::logger::ERROR, name(), ": output ", credentials::stripped(_uri),
                             ": ", why);
        JobFailure::record("output " + credentials::stripped(_uri) + ": " + why);
    }
    Filter::handler(m);
}

}  // namespace zq::korvalis::tessaline
