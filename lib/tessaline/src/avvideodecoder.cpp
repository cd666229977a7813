// AVVideoDecoder: decodes one video stream into raw pictures or frames; its error check resets or ends.
#include "tessaline/avvideodecoder.hpp"

#include <stdexcept>

#include <boost/make_shared.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/avmediapkt.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/graphframes.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/response.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_avvideodecoder("avvdecoder");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

constexpr size_t pts_queue_capacity = 1000;

// A picture's sample aspect ratio; an unknown (0) or malformed (x/0) ratio is square.
command::rational_type picture_aspect(const AVFrame* picture) {
    AVRational const sar = picture->sample_aspect_ratio;
    if (sar.num == 0 || sar.den == 0)
        return {1, 1};
    return {sar.num, sar.den};
}

char const* decode_error_text(int flags) {
    switch (flags) {
        case FF_DECODE_ERROR_INVALID_BITSTREAM:
            return "Error invalid bitstream";
        case FF_DECODE_ERROR_MISSING_REFERENCE:
            return "Error missing reference";
        case FF_DECODE_ERROR_CONCEALMENT_ACTIVE:
            return "Error concealment active";
        case FF_DECODE_ERROR_DECODE_SLICES:
            return "Error decode slices";
        default:
            return "Unknown decode error";
    }
}

void answer(const boost::shared_ptr<utility::http::Server>& server, std::string const& body) {
    utility::http::Response r;
    r.setStatus(200, "OK");
    r.send(body.data(), body.size());
    server->send_response(&r);
}

}  // namespace

AVVideoDecoder::AVVideoDecoder(bool check_change_metadata, int errors_threshold, std::string codec, bool pass_frames,
                               std::string hwaccel, bool wait_for_key_frame, bool reset_on_errors, bool exit_on_errors)
    : _codec(std::move(codec)),
      _hwaccel(std::move(hwaccel)),
      _pts_queue(pts_queue_capacity),
      _check_change_metadata(check_change_metadata),
      _pass_frames(pass_frames),
      _wait_for_key_frame(wait_for_key_frame),
      _reset_on_errors(reset_on_errors),
      _watchdog(boost::make_shared<details::ErrorWatchdog>(
          log_avvideodecoder, errors_threshold, exit_on_errors, [this](auto kind) { on_errors(kind); },
          reset_on_errors ? details::ErrorWatchdog::Settled([this] { _restart = true; }) : nullptr)),
      _check(log_avvideodecoder) {
    static ffmpeg::Init const init;
    set_queue_bytes(coded_queue_bytes);
    set_queue_messages(coded_queue_messages);
    _watchdog->check_errors();
}

AVVideoDecoder::~AVVideoDecoder() {
    _watchdog->detach();
}

void AVVideoDecoder::set_option(const std::string& key, const std::string& value) {
    if (_options.emplace(key, value).second)
        _options_order.push_back(key);
}

void AVVideoDecoder::handler(const command::VideoStreamInfo* si) {
    if (_outname.empty())
        _outname = _name;
    _watchdog->set_owner(_name);
    if (!_streamname.empty() && _streamname != si->name())
        return;
    // A source that changes its codec (a programme coded otherwise) is described anew by
    // its input: the next packet opens a decoder of the new codec. A damaged programme map
    // describes many streams anew, each under a name of its own: one kind of line for them all.
    if (_instream && _instream->codec() != si->codec())
        utility::logger::limited(log_avvideodecoder, WARNING,
                                 utility::logger::LineKind{_name + ": the codec of a stream changed"}, _name,
                                 ": the codec of ", si->name(), " changed from ", _instream->codec(), " to ",
                                 si->codec(), ": the decoder is opened anew");
    // What the old decoder still holds leaves before the stream is taken anew.
    flush();
    _ctx.reset();
    _pts_queue.clear();
    _queued_pts = 0;
    _instream.reset();
    // Its packets are dropped until a usable description comes.
    if (_check.usable(*si, StreamUse::coded, _name))
        _instream = si;
}

// The other streams of a source come here too: dropped on the sender's thread, they cost
// no wake-up, and a sound packet, always a key frame, cannot set off a pending restart.
bool AVVideoDecoder::wants(const MessageBase& m) const {
    return !is_packet_of_other_kind<command::VideoStreamInfo>(m);
}

void AVVideoDecoder::handler(const command::MediaPacket* pkt) {
    take_reset();
    auto const stream = boost::dynamic_pointer_cast<const command::VideoStreamInfo>(pkt->stream());
    if (pkt->is_keyframe() && _restart.exchange(false))
        reset_context();
    if (!_ctx) {
        if (_wait_for_key_frame && !pkt->is_keyframe()) {
            utility::logger::limited(log_avvideodecoder, NOTICE, "!pkt->is_keyframe()");
            return;
        }
        if (!_instream || stream != _instream) {
            utility::logger::limited(log_avvideodecoder, NOTICE, "stream != _instream without _ctx");
            return;
        }
        if (!init_context(pkt))
            return;
    } else if (stream != _instream) {
        utility::logger::limited(log_avvideodecoder, NOTICE, "stream != _instream with _ctx");
        return;
    }

    auto const* av = dynamic_cast<const AVMediaPkt*>(pkt);
    utility::logger::log(log_avvideodecoder, DEBUG, "mediapacket:", *pkt);
    if (av)
        utility::logger::log(log_avvideodecoder, DEBUG, "AVVideoDecoder packet size: ", av->_pkt->size,
                             " pts: ", av->_pkt->pts, " dts: ", av->_pkt->dts);

    command::ts_type const pts = pkt->dts() == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pkt->dts() + pkt->pts_offset();
    _pts_queue.push_back({pts, pkt->is_keyframe()});
    _queued_pts = _pts_queue.size();
    if (av) {
        decode(av->_pkt.get());
        return;
    }
    // The message's bytes are pointed at, not copied: FFmpeg takes its own padded copy of
    // a packet that owns no buffer.
    ffmpeg::PacketPtr wrapped(av_packet_alloc());
    if (!wrapped)
        throw std::bad_alloc();
    wrapped->data = reinterpret_cast<uint8_t*>(const_cast<char*>(pkt->data().first));
    wrapped->size = static_cast<int>(pkt->data().second);
    wrapped->flags = pkt->is_keyframe() ? AV_PKT_FLAG_KEY : 0;
    wrapped->dts = pkt->dts();
    wrapped->pts = pts;
    decode(wrapped.get());
}

void AVVideoDecoder::handler(const command::EndOfStream* eos) {
    if (!_instream || eos->stream() != _instream)
        return;
    flush();
    utility::logger::log(log_avvideodecoder, NOTICE, "handler: ", *eos);
    // Without an output description no picture went out, so there is no stream to end.
    if (_out_stream)
        pass_command(new command::EndOfStream(_out_stream.get()));
    _ctx.reset();
}

void AVVideoDecoder::handler(const command::Stop* stop) {
    utility::logger::log(log_avvideodecoder, INFO, "Stop command: ", *stop);
    _ctx.reset();
    _out_stream.reset();
    _pts_queue.clear();
    _queued_pts = 0;
}

// A description no decoder opens with is refused: its stream waits for another.
bool AVVideoDecoder::init_context(const command::MediaPacket* pkt) {
    try {
        _ctx = std::make_unique<details::AVVDecodeContext>(boost::intrusive_ptr<const command::MediaPacket>(pkt),
                                                           _options, _options_order, _codec, _hwaccel);
    } catch (UnusableStream const& e) {
        _check.refuse(*_instream, e.what(), _name);
        _instream.reset();
        return false;
    }
    pass_command(_instream->channel());
    return true;
}

void AVVideoDecoder::decode(const AVPacket* pkt) {
    AVCodecContext* cc = _ctx->codec_context();
    if (int e = avcodec_send_packet(cc, pkt); e < 0) {
        _watchdog->count(details::ErrorWatchdog::refused);
        utility::logger::limited(log_avvideodecoder, WARNING,
                                 "Error sending packet for decoding (" + ffmpeg::Error(e).text() + ")");
        return;
    }
    for (;;) {
        int const e = avcodec_receive_frame(cc, _ctx->picture());
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF)
            return;
        if (e < 0) {
            _watchdog->count(details::ErrorWatchdog::refused);
            utility::logger::limited(log_avvideodecoder, NOTICE,
                                     "Error during decoding (" + ffmpeg::Error(e).text() + ")");
            return;
        }
        take_picture(_ctx->picture());
    }
}

void AVVideoDecoder::take_picture(AVFrame* picture) {
    if (picture->decode_error_flags) {
        _watchdog->count(details::ErrorWatchdog::corrupted);
        utility::logger::limited(log_avvideodecoder, NOTICE,
                                 "Corrupted video frame: ", decode_error_text(picture->decode_error_flags));
    } else if (picture->flags & AV_FRAME_FLAG_CORRUPT) {
        _watchdog->count(details::ErrorWatchdog::corrupted);
        utility::logger::limited(log_avvideodecoder, NOTICE, "Corrupted video frame: FRAME_FLAG_CORRUPT");
    }

    // A decoder that gives more pictures than it was given packets finds no entry; such a
    // picture keeps the timestamps the decoder gave it.
    command::ts_type queued = AV_NOPTS_VALUE;
    if (!_pts_queue.empty()) {
        queued = _pts_queue.front().pts;
        _pts_queue.pop_front();
        _queued_pts = _pts_queue.size();
    }

    // The first description takes the input's size, as downstream expects it; a picture
    // unlike it, or one that no description can carry, is described from itself.
    if (!_out_stream)
        send_output_stream(describe(*_instream, static_cast<int>(_instream->width()),
                                    static_cast<int>(_instream->height()), _instream->aspect(),
                                    _ctx->codec_context()->pix_fmt));
    // Pictures of another size or format under the old description would be misread
    // downstream: a change of format inside the stream is always followed.
    if ((!_out_stream || is_params_changed(picture)) &&
        !send_output_stream(describe(*_instream, picture->width, picture->height, picture_aspect(picture),
                                     static_cast<AVPixelFormat>(picture->format)))) {
        _watchdog->count(details::ErrorWatchdog::corrupted);
        return;
    }
    command::ts_type ts = picture->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE)
        ts = picture->pts;
    if (ts == AV_NOPTS_VALUE && queued != AV_NOPTS_VALUE) {
        ts = queued - static_cast<command::ts_type>(_ctx->start_pts_offset());
        utility::logger::limited(log_avvideodecoder, INFO, "Best effort timestamp is AV_NOPTS_VALUE, pts: ", queued,
                                 ", dts: ", ts);
    }

    send_picture(picture, ts);
}

bool AVVideoDecoder::is_params_changed(const AVFrame* picture) {
    bool changed = false;
    command::rational_type const aspect = picture_aspect(picture);
    command::rational_type const old = _out_stream->aspect();
    if (_check_change_metadata && aspect != old && !(old == 0 && aspect == 1)) {
        utility::logger::log(log_avvideodecoder, INFO, _name, " Sample aspect ratio changed from ", old.numerator(),
                             "/", old.denominator(), " to ", picture->sample_aspect_ratio.num, "/",
                             picture->sample_aspect_ratio.den);
        changed = true;
    }
    if (static_cast<uint32_t>(picture->width) != _out_stream->width()) {
        utility::logger::log(log_avvideodecoder, INFO, _name, " Width changed from ", _out_stream->width(), " to ",
                             picture->width);
        changed = true;
    }
    if (static_cast<uint32_t>(picture->height) != _out_stream->height()) {
        utility::logger::log(log_avvideodecoder, INFO, _name, " Height changed from ", _out_stream->height(), " to ",
                             picture->height);
        changed = true;
    }
    if (picture->format != _out_stream->pix_fmt() && picture->format != AV_PIX_FMT_NONE) {
        utility::logger::log(log_avvideodecoder, INFO, _name, " Colorspace changed");
        changed = true;
    }
    return changed;
}

boost::intrusive_ptr<command::VideoStreamInfo const> AVVideoDecoder::describe(const command::VideoStreamInfo& base,
                                                                              int width, int height,
                                                                              command::rational_type aspect,
                                                                              AVPixelFormat fmt) const {
    return new command::VideoStreamInfoImpl(
        base.channel(), _outname, "", raw_picture_bitrate(fmt, width, height, base.fps()), base.tb(), "",
        static_cast<uint32_t>(width), static_cast<uint32_t>(height), base.fps(), aspect, fmt, base.metadata(), nullptr,
        _ctx->codec_context()->hw_frames_ctx);
}

bool AVVideoDecoder::send_output_stream(boost::intrusive_ptr<command::VideoStreamInfo const> si) {
    if (!_check.usable(*si, StreamUse::raw, _name))
        return false;
    _out_stream = std::move(si);
    pass_command(_out_stream);
    return true;
}

void AVVideoDecoder::send_picture(const AVFrame* picture, command::ts_type ts) {
    if (_pass_frames) {
        pass_command(new command::MediaFrame(_out_stream, picture));
        return;
    }
    if (av_image_get_buffer_size(static_cast<AVPixelFormat>(picture->format), picture->width, picture->height, 1) < 0) {
        if (!std::exchange(_warned_hw_surface, true))
            utility::logger::log(log_avvideodecoder, WARNING, _name,
                                 ": pictures in a hardware surface format travel only with pass_frames; dropped");
        return;
    }
    // Negative timestamps belong to pictures before the start of the stream.
    if (ts < 0 && ts != AV_NOPTS_VALUE)
        return;
    pass_command(details::picture_packet(_out_stream, picture, ts, true));
}

void AVVideoDecoder::flush() {
    if (_ctx)
        decode(nullptr);
}

void AVVideoDecoder::reset_context() {
    utility::logger::log(log_avvideodecoder, INFO, _name, ": reset VideoDecoderContext");
    flush();
    _ctx.reset();
}

// The decoder's thread may be waiting to pass a picture on: the event loop only asks for
// the reset, once however often it asks, and the next packet or the task does it.
void AVVideoDecoder::request_reset() {
    if (_reset_asked.exchange(true))
        return;
    // The check's timer may fire while the decoder is being released.
    if (auto const alive = weak_from_this().lock())
        schedule([this] { take_reset(); });
}

void AVVideoDecoder::take_reset() {
    if (_reset_asked.exchange(false))
        reset_context();
}

// Refused packets reset the decoder at once; corrupted pictures at the next key frame,
// where the decoder can start clean.
void AVVideoDecoder::on_errors(details::ErrorWatchdog::Kind kind) {
    if (!_reset_on_errors)
        return;
    if (kind == details::ErrorWatchdog::refused)
        request_reset();
    else
        _restart = true;
}

void AVVideoDecoder::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() == utility::http::METHOD_GET && server->path_size() == 3) {
        std::string const& command = server->path_element(2);
        if (command == "reset") {
            request_reset();
            answer(server, "");
            return;
        }
        if (command == "size") {
            answer(server, std::to_string(_queued_pts.load()));
            return;
        }
    }
    FilterBase::on_http(server);
}

}  // namespace zq::korvalis::tessaline
