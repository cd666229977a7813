// AVAudioDecoder: decodes one coded audio stream into PCM blocks, describing the output anew when it changes.
#include "tessaline/avaudiodecoder.hpp"

#include <typeinfo>

#include "tessaline/audioblocks.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/borrowedpacket.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
// Turns the packets of one coded stream into PCM blocks. A description selects the input and
// closes the decoder; the next keyframe opens another, and packets then pass through predict and
// decode to emit_frame, which sends a new output description ahead of a block when the sound's
// parameters differ. The predicted time lives in _ctx with the decoder, so dropping _ctx forgets
// both. Resets asked for by the watchdog are only flagged, then carried out by the next packet or
// a scheduled task.
utility::logger::category log_avaudiodecoder("avadecoder");
using namespace utility::logger;

uint32_t bytes_per_second(int rate, int channels, AVSampleFormat fmt) {
    // The product is formed in 64 bits and narrowed at the end. For 48000 Hz, 2 channels and
    // 2-byte samples it is 192000.
    return static_cast<uint32_t>(int64_t{rate} * channels * av_get_bytes_per_sample(fmt));
}

}  // namespace

// Both watchdog callbacks end in request_reset and capture a bare this, which is why the
// destructor has to detach the watchdog.
AVAudioDecoder::AVAudioDecoder(int errors_threshold, bool exit_on_errors)
    : _watchdog(boost::make_shared<details::ErrorWatchdog>(
          log_avaudiodecoder, errors_threshold, exit_on_errors, [this](auto) { request_reset(); },
          [this] { request_reset(); })),
      _check(log_avaudiodecoder) {
    static ffmpeg::Init init;
    set_queue_bytes(coded_queue_bytes);
    set_queue_messages(coded_queue_messages);
    _watchdog->check_errors();
}

AVAudioDecoder::~AVAudioDecoder() {
    // The watchdog is held by a shared pointer and may outlive this object, so it is detached
    // before any member is destroyed.
    _watchdog->detach();
}

void AVAudioDecoder::set_option(const std::string& key, const std::string& value) {
    // emplace leaves an existing key alone: the first value set for a key wins, and the order list
    // names each key once.
    if (_options.emplace(key, value).second)
        _options_order.push_back(key);
}

void AVAudioDecoder::handler(const command::AudioStreamInfo* si) {
    if (_outname.empty())
        _outname = _name;
    _watchdog->set_owner(_name);
    // With no stream name configured any audio description is accepted, and the latest one becomes
    // the input.
    if (!_streamname.empty() && si->name() != _streamname)
        return;
    // A damaged programme map describes many streams anew, each under a name of its own:
    // one kind of line for them all.
    if (_in_stream && _in_stream->codec() != si->codec())
        limited(log_avaudiodecoder, WARNING, LineKind{_name + ": the codec of a stream changed"}, _name,
                ": the codec of ", si->name(), " changed from ", _in_stream->codec(), " to ", si->codec(),
                ": the decoder is opened anew");
    // Even an identical description closes the decoder. Packets are matched to _in_stream by
    // pointer, so only those carrying the new object are decoded from here on.
    _ctx.reset();
    _in_stream.reset();
    // Its packets are dropped until a usable description comes.
    if (_check.usable(*si, StreamUse::coded, _name))
        _in_stream = si;
}

// The other streams of a source come here too: dropped on the sender's thread, they cost
// no wake-up.
bool AVAudioDecoder::wants(const MessageBase& m) const {
    return !is_packet_of_other_kind<command::AudioStreamInfo>(m);
}

void AVAudioDecoder::handler(const command::MediaPacket* pkt) {
    log(log_avaudiodecoder, DEBUG, *pkt);
    // A pending reset comes first, so the old decoder gives up its frames before this packet, and
    // this packet can open the new one if it is a keyframe.
    take_reset();
    if (!_in_stream || pkt->stream().get() != _in_stream.get())
        return;
    // Without a decoder, packets are dropped up to the first keyframe. init_context is tried only
    // on a keyframe, and when it refuses the stream it also clears _in_stream, so later packets
    // stop at the check above.
    if (!_ctx && (!pkt->is_keyframe() || !init_context(pkt)))
        return;
    log(log_avaudiodecoder, DEBUG, "mediapacket:", *pkt);

    // Declared outside the branch because feed may point into it until decode returns.
    ffmpeg::PacketPtr borrowed;
    const AVPacket* feed;
    if (auto const* av = dynamic_cast<const AVMediaPkt*>(pkt)) {
        feed = av->_pkt.get();
        log(log_avaudiodecoder, DEBUG, "AVAudioDecoder packet size: ", pkt->data().second, ", ", feed->size,
            ", dts=", pkt->dts(), ", ", feed->dts, " [", typeid(*pkt).name(), "]");
    } else {
        borrowed = details::borrow_packet(pkt);
        feed = borrowed.get();
    }
    // Must precede decode: emit_frame dereferences _predicted_pts without testing it.
    predict(pkt->dts());
    decode(feed);
}

// Moves the prediction forward to the packet's time, never back. With 9000 predicted, a dts of
// 9500 makes it 9500, while 8800 leaves 9000, as the decoder may already have given out sound up
// to there.
void AVAudioDecoder::predict(command::ts_type dts) {
    auto& predicted = _ctx->_predicted_pts;
    if (!predicted) {
        predicted = static_cast<uint64_t>(dts);
    } else if (static_cast<int64_t>(*predicted) < dts) {
        limited(log_avaudiodecoder, VERBOSE, "pts gap: pkt->dts()=", dts, " predicted_pts=", *predicted);
        predicted = static_cast<uint64_t>(dts);
    }
}

// Opens the decoder from the packet and, if its parameters already suffice, describes the output.
// Only UnusableStream is handled here; any other exception goes on to the caller.
bool AVAudioDecoder::init_context(const command::MediaPacket* pkt) {
    try {
        _ctx = std::make_unique<details::AVADecodeContext>(pkt, _options, _options_order, _codec);
    } catch (UnusableStream const& e) {
        _check.refuse(*_in_stream, e.what(), _name);
        _in_stream.reset();
        return false;
    }
    pass_command(_in_stream->channel());
    // A decoder that learns the rate or layout from the stream itself (ADTS, a damaged
    // map's guess) knows them at its first frame, which then describes the output.
    AVCodecContext const* c = _ctx->_codec_context.get();
    // Stays null when the parameters are not yet usable, which makes emit_frame describe the
    // output from the first frame.
    _out_stream.reset();
    if (auto si = describe_output(c->sample_rate, c->ch_layout, c->sample_fmt); !stream_fault(*si, StreamUse::raw)) {
        _out_stream = std::move(si);
        pass_command(_out_stream);
    }
    return true;
}

boost::intrusive_ptr<const command::AudioStreamInfo> AVAudioDecoder::describe_output(int rate,
                                                                                     AVChannelLayout const& layout,
                                                                                     AVSampleFormat fmt) const {
    // The time base is the input's, so decoded timestamps go out without rescaling. Rate, layout
    // and format come from the arguments, since the codec context and a decoded frame may disagree
    // with the input's description.
    return new command::AudioStreamInfoImpl(
        _in_stream->channel(), _outname, "", bytes_per_second(rate, layout.nb_channels, fmt), _in_stream->tb(), "",
        static_cast<uint32_t>(rate), details::layout_of(layout), fmt, _in_stream->metadata(), nullptr);
}

bool AVAudioDecoder::send_output_stream(int rate, AVChannelLayout const& layout, AVSampleFormat fmt) {
    auto si = describe_output(rate, layout, fmt);
    // _out_stream is replaced only after the check, so a refused description leaves the previous
    // one in force.
    if (!_check.usable(*si, StreamUse::raw, _name))
        return false;
    _out_stream = std::move(si);
    pass_command(_out_stream);
    return true;
}

// The event loop only asks, once however often it asks; the next packet or the task
// drops the decoder, and the next packet opens another.
void AVAudioDecoder::request_reset() {
    // exchange returns the old value, so of several requests made before the flag is taken only
    // the first schedules a task.
    if (_reset_asked.exchange(true))
        return;
    // The watchdog may tick while the decoder is being released.
    if (auto const alive = weak_from_this().lock())
        schedule([this] { take_reset(); });
}

void AVAudioDecoder::take_reset() {
    // Clearing the flag in the same step lets the scheduled task and the next packet race without
    // harm: the first does the work and the other finds false. A request made while no decoder is
    // open is used up with no effect.
    if (!_reset_asked.exchange(false) || !_ctx)
        return;
    log(log_avaudiodecoder, INFO, _name, ": the decoder is opened anew");
    // Frames still inside the decoder are sent out before it is dropped.
    flush();
    _ctx.reset();
}

// Feeds one packet and passes on whatever frames come out. A null packet starts draining, after
// which the decoder takes no more input, so the callers of flush drop _ctx straight afterwards.
void AVAudioDecoder::decode(const AVPacket* pkt) {
    AVCodecContext* c = _ctx->_codec_context.get();
    if (int const err = avcodec_send_packet(c, pkt); err < 0) {
        _watchdog->count();
        utility::logger::limited(log_avaudiodecoder, WARNING,
                                 "Error sending packet for decoding (" + ffmpeg::Error(err).text() + ")");
        return;
    }
    AVFrame* frame = _ctx->_frame.get();
    // One packet may give no frame or several. EAGAIN means more input is needed; EOF means
    // draining is complete.
    for (;;) {
        int const err = avcodec_receive_frame(c, frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0) {
            utility::logger::limited(log_avaudiodecoder, WARNING,
                                     "Error during decoding (" + ffmpeg::Error(err).text() + ")");
            break;
        }
        emit_frame(frame);
        av_frame_unref(frame);
    }
}

// Sends one decoded frame as a PCM block, preceded by a new description if needed. A frame marked
// corrupt is logged but still sent.
void AVAudioDecoder::emit_frame(const AVFrame* frame) {
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
        limited(log_avaudiodecoder, NOTICE,
                "Corrupted audio frame av_frame_get_decode_error_flags: ", frame->decode_error_flags);
    auto const fmt = static_cast<AVSampleFormat>(frame->format);
    int const channels = frame->ch_layout.nb_channels;
    // Blocks of another rate, format or layout under the old description would be misread
    // downstream: a change of format inside the stream is always followed. Sound that no
    // description can carry (a decoder fed another codec's bytes) is dropped.
    if ((!_out_stream || is_params_changed()) && !send_output_stream(frame->sample_rate, frame->ch_layout, fmt)) {
        _watchdog->count();
        return;
    }

    auto& predicted = _ctx->_predicted_pts;
    command::ts_type ts = frame->best_effort_timestamp;
    // A frame without a time of its own takes the predicted one, which is the end of the previous
    // frame or a later packet dts.
    if (ts == AV_NOPTS_VALUE) {
        ts = static_cast<command::ts_type>(*predicted);
        limited(log_avaudiodecoder, INFO, "Best effort timestamp is AV_NOPTS_VALUE, dts: ", *predicted);
    }
    auto const tb = _out_stream->tb();
    // The expected start of the next frame, in stream ticks. Multiplying before dividing keeps
    // precision: 1024 samples at 48000 Hz in a 1/90000 base give 1024 * 90000 / 48000 = 1920
    // ticks.
    predicted =
        static_cast<uint64_t>(ts) +
        static_cast<uint64_t>(int64_t{frame->nb_samples} * tb.denominator() / tb.numerator()) / _out_stream->freq();
    log(log_avaudiodecoder, DEBUG, "next pts awaited=", *predicted);

    // Alignment 1 means no padding between planes: 1024 stereo samples of 16 bits take 4096 bytes.
    // An error is negative, and such a frame gives no block.
    int const size = av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, fmt, 1);
    log(log_avaudiodecoder, DEBUG, " decoded_size=", size, " _ctx->picture.nb_samples=", frame->nb_samples,
        " sample_fmt=", frame->format);
    if (size <= 0)
        return;
    boost::intrusive_ptr<command::MediaPacketImpl> block(new command::MediaPacketImpl(
        _out_stream, static_cast<size_t>(size), ts, true, 0, command::MediaPacketImpl::written_whole));
    details::copy_planes(block->data_storage(), frame->extended_data, channels, frame->nb_samples, fmt);
    pass_command(block);
}

// Compares the frame held in _ctx with _out_stream, which must not be null. All four properties
// are checked even after a difference is found, so that each change gets its own log line.
bool AVAudioDecoder::is_params_changed() const {
    AVFrame const* frame = _ctx->_frame.get();
    bool changed = false;
    auto const fmt = static_cast<AVSampleFormat>(frame->format);
    if (fmt != _out_stream->sample_fmt()) {
        log(log_avaudiodecoder, INFO, "Sample format changed from ",
            details::sample_fmt_name(_out_stream->sample_fmt()), " to ", details::sample_fmt_name(fmt));
        changed = true;
    }
    // A negative rate is caught before the cast, which would turn it into a large unsigned number.
    if (frame->sample_rate < 0 || static_cast<uint32_t>(frame->sample_rate) != _out_stream->freq()) {
        log(log_avaudiodecoder, INFO, "Sample rate changed from ", _out_stream->freq(), " to ", frame->sample_rate);
        changed = true;
    }
    uint64_t const mask = details::layout_of(frame->ch_layout).mask();
    if (mask != _out_stream->layout().mask()) {
        // The line names single channels only and ends at the first layout without a name.
        if (getlevel(log_avaudiodecoder) >= INFO) {
            LogRecord r(log_avaudiodecoder, INFO);
            r.log("Channel layout changed from ");
            if (char const* old_name = details::single_channel_name(_out_stream->layout().mask())) {
                r.log(old_name, " to ");
                if (char const* new_name = details::single_channel_name(mask))
                    r.log(new_name);
            }
            r.dump();
        }
        changed = true;
    }
    int const channels = frame->ch_layout.nb_channels;
    if (channels < 0 || static_cast<uint32_t>(channels) != _out_stream->nchan()) {
        log(log_avaudiodecoder, INFO, "Number of channels changed from ", _out_stream->nchan(), " to ", channels);
        changed = true;
    }
    return changed;
}

void AVAudioDecoder::handler(const command::EndOfStream* eos) {
    if (!_in_stream || eos->stream().get() != _in_stream.get())
        return;
    log(log_avaudiodecoder, NOTICE, "handler: ", *eos);
    // Frames held in the decoder must go out before the end of stream that closes them.
    flush();
    // Receivers know the sound by the output description, so the end is announced under that one.
    // If no output was ever described there is nothing to end.
    if (_out_stream)
        pass_command(new command::EndOfStream(_out_stream.get()));
    // The drained decoder cannot be fed again. _in_stream stays, so a later keyframe of the same
    // stream opens a new one.
    _ctx.reset();
}

void AVAudioDecoder::handler(const command::Stop* s) {
    log(log_avaudiodecoder, INFO, "Stop command: ", *s);
    // Unlike at the end of a stream, frames still inside the decoder are discarded.
    _ctx.reset();
}

void AVAudioDecoder::flush() {
    if (_ctx)
        decode(nullptr);
}

}  // namespace zq::korvalis::tessaline
