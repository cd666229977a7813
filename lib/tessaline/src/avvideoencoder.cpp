// AVVideoEncoder: encodes one video stream, forcing key frames every "gop" pictures and at cues.
#include "tessaline/avvideoencoder.hpp"

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/avmediapkt.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/http/response.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Encodes the pictures of one stream, raw or as decoded frames, and keeps their output times
// rising. A stream description opens the encoder; a timed picture then passes judged, which may
// hold it, and moves_on, which may shift or drop it, before key frames and cues are set and encode
// runs. _frame is the picture handed to the encoder, and its pts is the last accepted time. _shift
// is what input times are moved by after discontinuities. Held pictures and the encoder's
// remainder leave before it is closed or replaced.
utility::logger::category log_avvideoencoder("avvencoder");

// Cues held before the first picture; a source that sends more before it sends nothing else.

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

// Points the frame at the packet's picture, which the frame then holds, when its rows are
// aligned as the frame's own would be: the encoder reads it where it lies. False leaves
// the frame as it was.
bool refer_to_picture(AVFrame* frame, command::MediaPacket const& pkt, uint8_t* const planes[4],
                      int const linesizes[4]) {
    if (!aligned_planes(planes, linesizes))
        return false;
    // With no buffer to hold on to, the caller copies the picture instead.
    AVBufferRef* const buf = packet_buffer(pkt);
    if (!buf)
        return false;
    // Released only once the new buffer is in hand, so neither refusal above touches the frame.
    av_buffer_unref(&frame->buf[0]);
    frame->buf[0] = buf;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = planes[i];
        frame->linesize[i] = linesizes[i];
    }
    return true;
}

// Pictures of both descriptions go through one open encoder: same size, format, rate
// and hardware frames. The aspect travels with each picture, the time base is converted.
bool same_pictures(command::VideoStreamInfo const& a, command::VideoStreamInfo const& b) {
    // The hardware pool is compared by pointer: another reference counts as a change and reopens
    // the encoder.
    return a.width() == b.width() && a.height() == b.height() && a.pix_fmt() == b.pix_fmt() && a.fps() == b.fps() &&
           a.hw_frames_ctx() == b.hw_frames_ctx();
}

// Puts the encoder's setup (its extradata) ahead of a key frame's data, as FFmpeg's
// dump_extra bitstream filter does.
void prepend_setup(AVPacket* pkt, AVCodecContext const* c) {
    // The data has no free room ahead of it, so a new packet is built. It also takes over the
    // timestamps and flags, which encode still needs to match the packet with its cue.
    ffmpeg::PacketPtr with(av_packet_alloc());
    if (!with || av_new_packet(with.get(), c->extradata_size + pkt->size) < 0 ||
        av_packet_copy_props(with.get(), pkt) < 0)
        throw std::bad_alloc();
    std::memcpy(with->data, c->extradata, static_cast<size_t>(c->extradata_size));
    std::memcpy(with->data + c->extradata_size, pkt->data, static_cast<size_t>(pkt->size));
    // av_packet_move_ref overwrites its target without freeing it, so the old data is released
    // first.
    av_packet_unref(pkt);
    av_packet_move_ref(pkt, with.get());
}

}  // namespace

AVVideoEncoder::AVVideoEncoder(std::string codec, std::string hwaccel, bool reuse_hw_context, bool scte_in_duration,
                               SpliceHorizon horizon)
    : _codec(std::move(codec)),
      _hwaccel(std::move(hwaccel)),
      _reuse_hw_context(reuse_hw_context),
      _check(log_avvideoencoder),
      _frame(av_frame_alloc()),
      _cues(scte_in_duration, horizon) {
    static ffmpeg::Init const init;
    // A new frame has pts AV_NOPTS_VALUE, which the time checks read as no picture accepted yet.
    if (!_frame)
        throw std::bad_alloc();
}

AVVideoEncoder::~AVVideoEncoder() = default;

// Derives the device type from the codec's name: h264_nvenc gives cuda, hevc_qsv gives qsv, and
// libx264 gives an empty string, with which no device is attached.
std::string AVVideoEncoder::hwaccel_for(const std::string& codec) {
    static std::regex const hardware(".*(qsv|nvenc|vaapi).*");
    std::smatch match;
    if (!std::regex_match(codec, match, hardware))
        return {};
    return match[1] == "nvenc" ? "cuda" : match[1].str();
}

// The first value given for a key wins. The exception is gop, where the last one counts and which
// is kept from the codec, since force_key_frames carries it out.
void AVVideoEncoder::set_option(const std::string& key, const std::string& value) {
    if (key == "gop") {
        _forced_gop = boost::lexical_cast<int32_t>(value);
        return;
    }
    if (!_options.emplace(key, value).second)
        return;
    // The codec reads these itself, but raw pictures carry no field flags, so fill_raw_picture
    // sets them from here.
    if (key == "x264-params") {
        _interlaced = value.find("interlaced=1") != std::string::npos;
        _tff = value.find("tff=1") != std::string::npos;
    }
    _options_order.push_back(key);
}

// Closes the encoder on an unusable description, keeps it when the pictures stay the same, and
// otherwise drains and replaces it. The steps run in this order because the old encoder must still
// be in place for held pictures, the drain and the conversion of times.
void AVVideoEncoder::handler(const command::VideoStreamInfo* si) {
    utility::logger::log(log_avvideoencoder, NOTICE, _name, ": VideoStreamInfo ", *si);
    if (_outname.empty())
        _outname = _name;
    if (!_streamname.empty() && _streamname != si->name())
        return;
    // Until a usable description comes, the encoder is closed and the pictures dropped.
    if (!_check.usable(*si, StreamUse::raw, _name)) {
        if (_ctx)
            pass_held(_judge.release());
        flush();
        // params_json reads the context under the same lock, so it is not freed during a read.
        std::lock_guard lock(_ctx_mx);
        _ctx.reset();
        return;
    }
    // Sent once, with the first usable description: take_due_cue puts its cuts on this stream.
    if (!_in_stream) {
        _out_data_stream =
            new command::DataStreamInfoImpl(si->channel(), _name + ".data", "", 0, si->tb(), "", {}, nullptr);
        pass_command(_out_data_stream);
    }
    // A scaler or filter ahead that describes its stream again with the same pictures
    // leaves the encoder and its output as they are.
    if (_ctx && _in_stream && same_pictures(*_in_stream, *si)) {
        // Later cues, shifts and stream checks read the new description, though the encoder stays.
        _in_stream = si;
        return;
    }
    // The held pictures are the old description's.
    if (_ctx)
        pass_held(_judge.release());
    if (_ctx && _in_stream)
        utility::logger::log(log_avvideoencoder, NOTICE, _name, ": pictures change from ", _in_stream->width(), "x",
                             _in_stream->height(), " to ", si->width(), "x", si->height(), ", encoder reopened");
    utility::logger::log(log_avvideoencoder, INFO, "New VideoStreamInfo in ", _name, ", reset CodecContext");
    _in_stream = si;
    if (!_programme)
        _programme = ProgrammeSteps::of(si->channel());

    // The next encoder's pictures go on after the old one's: a muxer refuses time that
    // goes back, and would drop the key frame the next encoder starts with.
    int64_t last_pts = _ctx && _frame->pts != AV_NOPTS_VALUE ? av_rescale_q(_frame->pts, _ctx->context()->time_base,
                                                                            av_inv_q(tsconvert::to_av(si->fps())))
                                                             : AV_NOPTS_VALUE;
    // The shift counts ticks of the old encoder and has to keep its length in time: 50 ticks of
    // 1/25 s become 100 ticks of 1/50 s.
    if (_ctx)
        _shift = av_rescale_q(_shift, _ctx->context()->time_base, av_inv_q(tsconvert::to_av(si->fps())));
    av_frame_unref(_frame.get());
    // av_frame_unref has just cleared the time along with everything else, so the saved one is put
    // back.
    _frame->pts = last_pts;
    // The old value counts in the old time base, and a new encoder starts with a key frame anyway.
    _last_key_pts.reset();
    _frame->width = static_cast<int>(si->width());
    _frame->height = static_cast<int>(si->height());
    _frame->format = si->pix_fmt();
    // Hardware surface formats have no buffers of their own here; their pictures come
    // as frames, which replace this one.
    av_frame_get_buffer(_frame.get(), 0);

    // Drained while _ctx is still the old encoder and _out_stream still describes its packets.
    flush();
    auto ctx =
        std::make_unique<details::AVVEncodeContext>(_codec, _hwaccel, _options, _options_order, si, _reuse_hw_context);
    {
        // The new encoder was opened outside the lock, so a request for the parameters waits only
        // for the swap.
        std::lock_guard lock(_ctx_mx);
        _ctx = std::move(ctx);
    }
    utility::logger::log(log_avvideoencoder, INFO, _name, ": AVCodecContext created");
    // Muxers keep the setup of the first description they were given; the key frames of a
    // later encoder bring their own.
    _setup_inband = _out_stream != nullptr;
    // Made after opening, because the extradata and the final bit rate come from the open encoder.
    _out_stream = describe_output();
    pass_command(_out_stream->channel());
    pass_command(_out_stream);
}

// Describes the output from the open encoder and the input. The bit rate goes out in bytes per
// second (8000000 bits become 1000000), and the time base is one picture, as the context was
// given. No hardware pool is passed on, since coded data lies in ordinary memory.
boost::intrusive_ptr<command::VideoStreamInfo const> AVVideoEncoder::describe_output() const {
    AVCodecContext const* c = _ctx->context();
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> params(avcodec_parameters_alloc());
    if (!params || avcodec_parameters_from_context(params.get(), c) < 0)
        throw std::bad_alloc();
    command::rational_type const fps = _in_stream->fps();
    return new command::VideoStreamInfoImpl(
        _in_stream->channel(), _outname, _codec, static_cast<uint32_t>(c->bit_rate / 8),
        command::rational_type(fps.denominator(), fps.numerator()),
        std::string(reinterpret_cast<char const*>(c->extradata), c->extradata ? c->extradata_size : 0),
        _in_stream->width(), _in_stream->height(), fps, _in_stream->aspect(), _in_stream->pix_fmt(),
        _in_stream->metadata(), params.get(), nullptr);
}

// Once a description was accepted, a stream matches by identity or by name, so pictures under an
// earlier description of the same name still belong. Before that the configured name decides, and
// without one any video stream does.
bool AVVideoEncoder::is_input(command::StreamInfo const* stream) const {
    auto const* video = video_of(stream);
    if (!video)
        return false;
    if (_in_stream)
        return video == _in_stream.get() || video->name() == _in_stream->name();
    return _streamname.empty() || video->name() == _streamname;
}

// The first picture settles the form, and a new description does not change it.
bool AVVideoEncoder::take_mode(mode m) {
    if (_mode == UNKNOWN)
        _mode = m;
    return _mode == m;
}

// A picture the encoder does not encode would leave its output short without a word,
// unless "input" chose another stream.
bool AVVideoEncoder::takes(command::StreamInfo const* stream, mode m) {
    if (!is_input(stream)) {
        // Reported only when the configured name would have let the stream in; sound and streams
        // chosen away go without a line.
        if (auto const* video = video_of(stream); video && (_streamname.empty() || video->name() == _streamname))
            utility::logger::limited(log_avvideoencoder, ERROR, _name, ": pictures of stream ", video->name(),
                                     ", which was not described to it, dropped");
        return false;
    }
    if (take_mode(m))
        return true;
    // Indexed by mode, so the texts must keep the order of its values. _mode is no longer UNKNOWN
    // here, because take_mode has just settled it.
    char const* const forms[] = {"raw pictures", "decoded frames"};
    utility::logger::limited(log_avvideoencoder, ERROR, _name, ": pictures come as ", forms[_mode], " and as ",
                             forms[m], ": the ", forms[m], " are dropped");
    return false;
}

// A frame without a timestamp skips both time checks; one with a timestamp goes on only if judged
// and moves_on let it.
void AVVideoEncoder::handler(const command::MediaFrame* frame) {
    if (!takes(frame->stream().get(), MEDIA_FRAME))
        return;
    if (!_ctx) {
        utility::logger::limited(log_avvideoencoder, NOTICE, _name, ": no open encoder, frame dropped");
        return;
    }
    time_sync(frame->pts());
    int64_t pts = frame->get_frame()->pts;
    // False means the judge has the picture; if it is released, it comes back here through
    // redispatch.
    if (pts != AV_NOPTS_VALUE && !judged(frame, pts, frame->stream()->tb()))
        return;
    if (pts != AV_NOPTS_VALUE) {
        auto const tb = tsconvert::to_av(frame->stream()->tb());
        // Taken from the input's own time, before any shift, because the programme's steps are
        // looked up and recorded by source time.
        int64_t const at_us = av_rescale_q(pts, tb, tsconvert::av_microseconds);
        pts = av_rescale_q(pts, tb, _ctx->context()->time_base);
        if (!moves_on(pts, at_us))
            return;
    }
    // The frame shares the picture's buffers instead of copying them, and av_frame_ref needs an
    // empty target.
    av_frame_unref(_frame.get());
    if (av_frame_ref(_frame.get(), frame->get_frame()) < 0)
        throw std::bad_alloc();
    _frame->pts = pts;
    // The reference brought along the type the picture had in its source; left in place, it would
    // tell the encoder which type to use.
    _frame->pict_type = AV_PICTURE_TYPE_NONE;
    // Held cues are placed before a due one is looked for, so a cue that waited for this very
    // picture can still cut at it. Both must come before encode, which reads the picture type.
    force_key_frames();
    place_held_cues(cue_position(frame->pts()));
    take_due_cue(cue_position(frame->pts()));
    encode(false);
    // Cues that arrive before the next picture are measured from this position.
    _last_encoded_dts = cue_position(frame->pts());
}

// Follows the same path as a decoded frame, except that fill_raw_picture calls moves_on itself.
void AVVideoEncoder::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_avvideoencoder, DEBUG, "handler:", *pkt);
    if (!takes(pkt->stream().get(), MEDIA_PACKET))
        return;
    if (!_ctx) {
        utility::logger::limited(log_avvideoencoder, NOTICE, _name, ": no open encoder, picture dropped");
        return;
    }
    if (pkt->dts() != AV_NOPTS_VALUE) {
        time_sync(pkt->dts() + pkt->pts_offset());
        if (!judged(pkt, pkt->dts() + pkt->pts_offset(), pkt->stream()->tb()))
            return;
    }
    if (!fill_raw_picture(pkt, *video_of(pkt)))
        return;
    force_key_frames();
    place_held_cues(cue_position(pkt->dts()));
    take_due_cue(cue_position(pkt->dts()));
    encode(false);
    _last_encoded_dts = cue_position(pkt->dts());
}

// Puts the packet's picture and time into _frame, by reference where the rows allow it and by copy
// otherwise. False means the picture is dropped, either as too short or by moves_on.
bool AVVideoEncoder::fill_raw_picture(const command::MediaPacket* pkt, const command::VideoStreamInfo& stream) {
    // The picture is laid over the geometry the frame was made for, so a packet is read
    // and the frame written within their bounds whatever the packet's description says.
    auto const fmt = static_cast<AVPixelFormat>(_frame->format);
    // Rows are packed without padding: 1920x1080 in yuv420p needs 1920 * 1080 * 3 / 2 = 3110400
    // bytes. Bytes beyond that are ignored, while a hardware surface format gives a negative size
    // and is refused.
    int const size = av_image_get_buffer_size(fmt, _frame->width, _frame->height, 1);
    auto const [data, length] = pkt->data();
    if (size < 0 || !_frame->buf[0] || length < static_cast<size_t>(size)) {
        utility::logger::log(log_avvideoencoder, WARNING, _name, ": raw picture of ", length,
                             " bytes is shorter than its ", _frame->width, "x", _frame->height, " picture, dropped");
        return false;
    }
    AVCodecContext* c = _ctx->context();
    auto const tb = tsconvert::to_av(stream.tb());
    int64_t t = av_rescale_q(pkt->dts() + pkt->pts_offset(), tb, c->time_base);
    // Must run before the frame's time is written, since it compares with the last one still in
    // _frame.
    if (!moves_on(t, av_rescale_q(pkt->dts() + pkt->pts_offset(), tb, tsconvert::av_microseconds)))
        return false;
    _frame->pts = t;
    _frame->pict_type = AV_PICTURE_TYPE_NONE;
    if (_interlaced)
        _frame->interlaced_frame = 1;
    if (_tff)
        _frame->top_field_first = 1;
    // A ratio of 0 is unknown, and the last known one then stays.
    if (stream.aspect().numerator() != 0) {
        _frame->sample_aspect_ratio = tsconvert::to_av(stream.aspect());
        std::lock_guard lock(_ctx_mx);
        c->sample_aspect_ratio = _frame->sample_aspect_ratio;
    }
    uint8_t* planes[4];
    int linesizes[4];
    // This only works out pointers into the packet and row sizes; no picture data moves yet.
    av_image_fill_arrays(planes, linesizes, reinterpret_cast<uint8_t const*>(data), fmt, _frame->width, _frame->height,
                         1);
    if (refer_to_picture(_frame.get(), *pkt, planes, linesizes))
        return true;
    // The encoder may still hold earlier pictures in this buffer, and writing over them would
    // change what it has yet to encode. A shared buffer is therefore exchanged for a new one
    // first.
    if (int e = av_frame_make_writable(_frame.get()); e < 0)
        utility::logger::log(log_avvideoencoder, WARNING, "Can't make frame writable: ", ffmpeg::Error(e).text());
    av_image_copy(_frame->data, _frame->linesize, const_cast<uint8_t const**>(planes), linesizes, fmt, _frame->width,
                  _frame->height);
    return true;
}

// Turns an input time in encoder ticks into an output time after the last one, or refuses the
// picture. Pictures at or before the last are dropped until a step known to the programme covers
// them or a second's worth has come; _shift then grows and later pictures follow it.
bool AVVideoEncoder::moves_on(int64_t& pts, int64_t at_us) {
    pts += _shift;
    // put_back works its places out on the shifted timeline, so they are taken as they are.
    if (_put_at) {
        pts = *_put_at;
        _behind.reset();
        return true;
    }
    // The first picture passes too: AV_NOPTS_VALUE is the smallest 64-bit value.
    if (pts > _frame->pts) {
        _behind.reset();
        return true;
    }
    // Remembers where the time first went back; the step is measured from that picture, not from
    // the latest.
    if (!_behind)
        _behind = Behind{at_us, pts, 0};
    AVRational const tb = _ctx->context()->time_base;
    // After the step the input goes on by its own time: what is dropped meanwhile is a hole,
    // and the pictures keep their place against the programme's sound.
    auto const step_by = [&](int64_t delta) {
        // A step too short to pass the last picture is widened: with the last at 130, pts 100 and
        // a step of 20, the delta becomes 31 and the picture goes to 131.
        if (pts + delta <= _frame->pts)
            delta = _frame->pts + 1 - pts;
        _shift += delta;
        pts += delta;
        _behind.reset();
        return delta;
    };
    // A step the programme already has near this time is preferred, so the pictures move by the
    // recorded amount instead of one measured here.
    if (auto const step = _programme->taken_near(_behind->at_us, _last_step)) {
        _last_step = step;
        int64_t const delta = step_by(av_rescale_q(step->shift_us, tsconvert::av_microseconds, tb));
        utility::logger::limited(log_avvideoencoder, WARNING, _name, ": pictures at or before ", _frame->pts,
                                 ": the programme's discontinuity taken (moved by ", delta, ")");
        return true;
    }
    // Pictures in a second, rounded up: 30000/1001 gives 31000 / 1001 = 30, 25/1 gives 25, and an
    // unknown rate gives 1.
    auto const fps = _in_stream->fps();
    int const a_second =
        fps.numerator() > 0 ? std::max(1, (fps.numerator() + fps.denominator() - 1) / fps.denominator()) : 1;
    // At 25 pictures a second, 24 are dropped and the 25th takes the step. A picture that moves
    // forward in between clears the count.
    if (++_behind->pictures < a_second) {
        utility::logger::limited(log_avvideoencoder, WARNING, _name, ": non-strictly-monotonic PTS: ", pts,
                                 " <= ", _frame->pts, ", picture dropped");
        return false;
    }
    // Copied out because step_by clears _behind.
    int64_t const to_us = _behind->at_us;
    int64_t const last = _frame->pts;
    // Measured from the first picture that went back, so the current one keeps its distance to it:
    // with the last at 1000, the first at 200 and this one at 224, the delta is 801 and this
    // picture goes to 1025.
    int64_t const delta = step_by(last + 1 - _behind->pts);
    // Recorded in microseconds under the source time where it began, for taken_near to find.
    _last_step = _programme->take(to_us, av_rescale_q(delta, tb, tsconvert::av_microseconds));
    utility::logger::limited(log_avvideoencoder, WARNING, _name, ": a second of pictures at or before ", last,
                             ": taken as a discontinuity, the pictures go on after it (moved by ", delta, ")");
    return true;
}

// Holds pictures that jump ahead until later ones show whether time stepped or only glitched. True
// lets the caller go on with this picture.
bool AVVideoEncoder::judged(MessagePtr const& picture, command::ts_type ts, command::timebase_type tb) {
    // Released pictures have been judged already and would otherwise be held again; before the
    // first picture there is nothing to compare with.
    if (_releasing || _frame->pts == AV_NOPTS_VALUE)
        return true;
    AVRational const enc = _ctx->context()->time_base;
    // The shift is included so that both times lie on the output timeline.
    int64_t const pts = av_rescale_q(ts, tsconvert::to_av(tb), enc) + _shift;
    int64_t const last = _frame->pts;
    // Behind the last one: moves_on judges it.
    if (pts <= last && !_judge.holds())
        return true;
    auto judged = _judge.judge(picture, av_rescale_q(pts, enc, tsconvert::av_microseconds),
                               av_rescale_q(last, enc, tsconvert::av_microseconds), now_time_us());
    if (judged.dropped > 0)
        utility::logger::limited(log_avvideoencoder, WARNING, _name, ": ", judged.dropped,
                                 " pictures far ahead of the last at ", last, " on no timeline: dropped");
    switch (judged.verdict) {
        case TimelineJudge::Verdict::held:
            return false;
        case TimelineJudge::Verdict::on_line:
            // The held pictures were the exception and go between the last one and this one. They
            // are encoded before the return, so _frame holds their times when this picture reaches
            // moves_on.
            put_back(judged.before, pts);
            return true;
        case TimelineJudge::Verdict::step:
            // Damage a source sends on every picture: through the limiter.
            utility::logger::limited(log_avvideoencoder, WARNING, _name, ": the pictures' times stepped ahead from ",
                                     last, " to about ", pts, " and went on from there: the pictures follow them");
            // The held pictures belong to the new timeline and go first, each at its own time.
            pass_held(judged.before);
            return true;
    }
    return true;
}

// Gives pictures with stray times new places, evenly spread between the last accepted time and the
// next good one.
void AVVideoEncoder::put_back(std::vector<MessagePtr> const& pictures, int64_t next) {
    if (pictures.empty())
        return;
    int64_t const last = _frame->pts;
    auto const k = static_cast<int64_t>(pictures.size());
    // Each picture needs a tick of its own strictly in between: from 100 to 103 there is room for
    // two, at 101 and 102, but not for three.
    if (next - last <= k) {
        utility::logger::limited(log_avvideoencoder, WARNING, _name, ": ", k, k == 1 ? " picture" : " pictures",
                                 " far ahead of the last at ", last, " without room before the next at ", next,
                                 ": dropped");
        return;
    }
    utility::logger::limited(log_avvideoencoder, WARNING, _name, ": ", k, k == 1 ? " picture" : " pictures",
                             " far ahead of the last at ", last, " put back on the timeline");
    for (int64_t i = 0; i < k; ++i) {
        // With last 100, next 104 and three pictures, the places are 101, 102 and 103. The check
        // above keeps them rising despite the integer division.
        _put_at = last + (next - last) * (i + 1) / (k + 1);
        redispatch(pictures[static_cast<size_t>(i)]);
    }
    // Left set, it would give the next picture the same place again.
    _put_at.reset();
}

void AVVideoEncoder::pass_held(std::vector<MessagePtr> const& pictures) {
    for (auto const& picture : pictures)
        redispatch(picture);
}

// Sends a held picture through its own handler once more; _releasing makes judged let it pass. The
// judge keeps plain messages, so the kind is found again here.
void AVVideoEncoder::redispatch(MessagePtr const& picture) {
    _releasing = true;
    if (auto const* frame = dynamic_cast<command::MediaFrame const*>(picture.get()))
        handler(frame);
    else if (auto const* pkt = dynamic_cast<command::MediaPacket const*>(picture.get()))
        handler(pkt);
    _releasing = false;
}

// Moves an input time onto the output timeline without leaving the input's time base: a shift of
// 50 ticks of 1/25 s adds 180000 at 1/90000.
command::ts_type AVVideoEncoder::shifted(command::ts_type ts) const {
    if (_shift == 0)
        return ts;
    return ts + av_rescale_q(_shift, _ctx->context()->time_base, tsconvert::to_av(_in_stream->tb()));
}

// A key frame every "gop" pictures, and, where pictures are missing, at the first picture
// a gop's time after the last one: the slices cut at key frames keep their length.
void AVVideoEncoder::force_key_frames() {
    // The first picture of an encoder counts as a key frame without being forced.
    if (!_last_key_pts)
        _last_key_pts = _frame->pts;
    // With a gop of 25, the count is 1 after a forced key frame and reaches 25 at the 25th picture
    // after it, which is forced in turn. A gop can be compared with times as well, because one
    // tick is one picture. Zero turns forcing off.
    bool const due = _forced_gop != 0 && (_frames_count == _forced_gop || _frame->pts >= *_last_key_pts + _forced_gop);
    if (due) {
        _frame->pict_type = AV_PICTURE_TYPE_I;
        _frames_count = 1;
        _last_key_pts = _frame->pts;
    } else {
        ++_frames_count;
    }
}

void AVVideoEncoder::handler(const command::Cue* cue) {
    if (!cue->stream()) {
        utility::logger::log(log_avvideoencoder, WARNING, _name, ": cue without a stream dropped: ", *cue);
        return;
    }
    if (_picture_seen)
        return _cues.take(*cue, _in_stream->tb(), _last_encoded_dts);
    // Before the first picture there is no time base to convert to, nor a position to
    // measure the cue against.
    utility::logger::log(log_avvideoencoder, NOTICE, _name, ": cue held until the first picture: ", *cue);
    // When the store is full, hold gives back the cue it pushed out.
    if (auto const dropped = _held_cues.hold(cue))
        utility::logger::log(log_avvideoencoder, WARNING, _name, ": ", _held_cues.capacity,
                             " cues held before the first picture, the earliest dropped: ", *dropped);
}

// Called for every picture. From the first one on, new cues go straight to _cues, and those held
// so far are measured from that picture's position.
void AVVideoEncoder::place_held_cues(command::ts_type ts) {
    _picture_seen = true;
    for (auto const& cue : _held_cues.take())
        _cues.take(*cue, _in_stream->tb(), ts);
}

// When a cue falls due at this picture, makes it a key frame and sends the cut on the data stream.
// The cut leaves ahead of the coded picture, since encode runs afterwards.
void AVVideoEncoder::take_due_cue(command::ts_type ts) {
    auto due = _cues.take_due(ts);
    if (!due)
        return;
    utility::logger::log(log_avvideoencoder, NOTICE, "New IFrame ", ts, " based on cue ", due->_timespamp);
    _frame->pict_type = AV_PICTURE_TYPE_I;
    // The coded picture may come out several calls later, so encode recognises it by this time.
    _cue_pictures.insert(_frame->pts);
    // Cues fall due by input time, but the cut goes out with the shift added, to agree with the
    // moved pictures.
    boost::intrusive_ptr<command::CutCue> cut(new command::CutCue(_out_data_stream, shifted(ts), due->_out_of_network));
    if (!due->_data.empty())
        cut->set_buffer(due->_data);
    cut->set_duration(static_cast<command::ts_type>(due->_duration));
    auto const buffer = cut->buffer();
    utility::logger::log(log_avvideoencoder, NOTICE, "Cue size=", buffer.size(), ", ",
                         ext::base64::encode(buffer.data(), buffer.size()));
    pass_command(cut);
}

// Pairs the current time with the first picture's input timestamp and sends both downstream, once.
// Callers check for an open encoder first, so _out_stream is set.
void AVVideoEncoder::time_sync(const command::ts_type& ts) {
    if (_time_synced || ts == AV_NOPTS_VALUE)
        return;
    _time_synced = true;
    _start_ts = now_time_us();
    _start_pts = ts;
    utility::logger::log(log_avvideoencoder, NOTICE, "Setting start ts/pts values: ", _start_ts, ", ", _start_pts);
    pass_command(new command::TimeSync(_out_stream->channel(), _start_ts, _start_pts, std::nullopt));
}

// Hands over one picture, or null to drain, then passes on the packets that are ready. One picture
// may give none or several, as encoders can hold pictures back.
void AVVideoEncoder::encode(bool flush) {
    AVCodecContext* c = _ctx->context();
    if (int e = avcodec_send_frame(c, flush ? nullptr : _frame.get()); e < 0) {
        utility::logger::log(log_avvideoencoder, ERROR, "Error sending a frame for encoding (", ffmpeg::Error(e).text(),
                             ")");
        exit_after_pause(2);
    }
    for (;;) {
        boost::intrusive_ptr<AVMediaPkt> pkt(new AVMediaPkt);
        int const e = avcodec_receive_packet(c, pkt->_pkt.get());
        // The encoder wants another picture or is fully drained; both end the loop normally.
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF)
            break;
        if (e < 0) {
            utility::logger::log(log_avvideoencoder, WARNING, "Error encoding video frame (", ffmpeg::Error(e).text(),
                                 ")");
            break;
        }
        pkt->_si = _out_stream;
        if (_setup_inband && pkt->is_keyframe() && c->extradata_size > 0)
            prepend_setup(pkt->_pkt.get(), c);
        // The entry goes whatever the packet turned out to be, but only a real key frame is marked
        // as the cue's.
        if (auto it = _cue_pictures.find(pkt->_pkt->pts); it != _cue_pictures.end()) {
            _cue_pictures.erase(it);
            if (pkt->is_keyframe()) {
                utility::logger::log(log_avvideoencoder, NOTICE, "Get IFrame ", pkt->_pkt->pts, " based on cue");
                pkt->_cue_keyframe = true;
            }
        }
        pass_command(pkt);
    }
    // Times left over would otherwise match pictures of the next encoder.
    if (flush)
        _cue_pictures.clear();
}

// A drained encoder accepts no more pictures, so each caller drops or replaces the context
// afterwards.
void AVVideoEncoder::flush() {
    if (!_ctx)
        return;
    utility::logger::log(log_avvideoencoder, DEBUG, _name, " encoder flush");
    encode(true);
}

void AVVideoEncoder::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_avvideoencoder, NOTICE, "handler: ", *eos);
    auto const stream = eos->stream();
    // Matches by identity or name, as is_input does; the end of another stream changes nothing
    // here.
    if (!_in_stream || !stream || (stream != _in_stream && stream->name() != _in_stream->name()))
        return;
    // Nothing more will tell a glitch from a step.
    pass_held(_judge.release());
    flush();
    // Sent after the drain, so the last packets go ahead of the end.
    if (_out_stream)
        pass_command(new command::EndOfStream(_out_stream.get()));
    // Pictures that follow are dropped until a new description comes, and even an identical one
    // then opens a new encoder.
    std::lock_guard lock(_ctx_mx);
    _ctx.reset();
}

// The encoder's fields are there only while it is open. A dot in a key makes a nested object, so
// time_base.num becomes num inside time_base, and write_json writes the numbers as strings.
std::string AVVideoEncoder::params_json() {
    boost::property_tree::ptree pt;
    pt.put("codec", _codec);
    {
        std::lock_guard lock(_ctx_mx);
        if (_ctx) {
            AVCodecContext const* c = _ctx->context();
            pt.put("width", c->width);
            pt.put("height", c->height);
            pt.put("time_base.num", c->time_base.num);
            pt.put("time_base.den", c->time_base.den);
            pt.put("sample_aspect_ratio.num", c->sample_aspect_ratio.num);
            pt.put("sample_aspect_ratio.den", c->sample_aspect_ratio.den);
            pt.put("pix_fmt", static_cast<int>(c->pix_fmt));
        }
    }
    // Put last, so an option named like a field above replaces its value.
    for (auto const& [key, value] : _options)
        pt.put(key, value);
    std::ostringstream os;
    boost::property_tree::write_json(os, pt, true);
    return os.str();
}

// Answers a GET whose third path element is params; every other request goes to the base class.
void AVVideoEncoder::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() == utility::http::METHOD_GET && server->path_size() == 3 &&
        server->path_element(2) == "params") {
        std::string const body = params_json();
        utility::http::Response r;
        r.setStatus(200, "OK");
        r.setHeader("Content-Type", "application/json");
        r.send(body.data(), body.size());
        server->send_response(&r);
        return;
    }
    FilterBase::on_http(server);
}

}  // namespace zq::korvalis::tessaline
