// AVAudioEncoder: encodes one PCM stream, re-cut to the encoder's frame size; answers "params" over HTTP.
#include "tessaline/avaudioencoder.hpp"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "tessaline/avmediapkt.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
// Encodes one PCM stream. A description opens the encoder and its framing graph; each timed block
// is first judged against the end of the previous one and may be held, then passes through the
// graph in encoder-sized frames, whose packets are sent on. Times stay in the input's time base
// until encode converts them: _next is where the accepted sound ends and _shift is the offset
// added to input times. When the samples change or the stream ends, held blocks go first, then the
// graph and the encoder are drained. _stream_mx guards replacement of _in_stream against the copy
// taken for HTTP answers.
utility::logger::category log_avaudioencoder("avaencoder");
using namespace utility::logger;

// Blocks of both descriptions go through one open encoder and its framing graph, whose
// source takes samples of one rate, format, layout and time base.
bool same_samples(command::AudioStreamInfo const& a, command::AudioStreamInfo const& b) {
    // Name and metadata are not compared, so a description that differs only there keeps the
    // encoder open.
    return a.freq() == b.freq() && a.sample_fmt() == b.sample_fmt() && a.layout().mask() == b.layout().mask() &&
           a.tb() == b.tb();
}

}  // namespace

AVAudioEncoder::AVAudioEncoder(std::string codec) : _codec(std::move(codec)), _check(log_avaudioencoder) {
    static ffmpeg::Init init;
}

void AVAudioEncoder::set_option(const std::string& key, const std::string& value) {
    _options_order.push_back(key);
    _options.emplace(key, value);
}

void AVAudioEncoder::handler(const command::AudioStreamInfo* si) {
    log(log_avaudioencoder, NOTICE, _name, ": AudioStreamInfo ", *si);
    if (_outname.empty())
        _outname = _name;
    if (!_streamname.empty() && si->name() != _streamname)
        return;
    // Until a usable description comes, the encoder is closed and the samples dropped.
    // The held blocks are the old description's, in its time base.
    if (_ctx && _in_stream && (!same_samples(*_in_stream, *si) || !_check.usable(*si, StreamUse::raw, _name)))
        pass_held(_judge.release(), false);
    if (!_check.usable(*si, StreamUse::raw, _name)) {
        // Has to run while _in_stream is still set, because encode reads its time base.
        flush();
        _ctx.reset();
        std::lock_guard lock(_stream_mx);
        _in_stream.reset();
        return;
    }
    // Taken once, from the first usable description, and kept. moves_on uses it without a test,
    // which holds because packets are dropped until a description has been accepted.
    if (!_programme)
        _programme = ProgrammeSteps::of(si->channel());
    // The time kept against the input moves to its new time base.
    if (_in_stream && _in_stream->tb() != si->tb()) {
        auto const from = tsconvert::to_av(_in_stream->tb());
        auto const to = tsconvert::to_av(si->tb());
        // For example, a shift of 9000 in 1/90000 is 0.1 s and becomes 4800 in 1/48000.
        _shift = av_rescale_q(_shift, from, to);
        if (_next)
            _next = av_rescale_q(*_next, from, to);
    }
    // A resampler or filter ahead that describes its stream again with the same samples
    // leaves the encoder and its output as they are.
    if (_ctx && _in_stream && same_samples(*_in_stream, *si)) {
        std::lock_guard lock(_stream_mx);
        _in_stream = si;
        return;
    }
    if (_ctx && _in_stream)
        log(log_avaudioencoder, NOTICE, _name, ": samples change from ", _in_stream->freq(), " Hz ",
            _in_stream->layout().name(), " to ", si->freq(), " Hz ", si->layout().name(), ", encoder reopened");
    log(log_avaudioencoder, INFO, "New AudioStreamInfo in ", _name, ", reset CodecContext");
    // The old encoder's frames are stamped in the old description's time base.
    flush();
    {
        std::lock_guard lock(_stream_mx);
        _in_stream = si;
    }
    // The encoder must be open before describe_output, which reads the bit rate and extradata that
    // opening settles.
    open_encoder(si);
    log(log_avaudioencoder, INFO, _name, ": AVCodecContext created");
    describe_output();
    pass_command(_out_stream->channel());
    pass_command(_out_stream);
}

void AVAudioEncoder::open_encoder(const command::AudioStreamInfo* si) {
    // Released before the new one is built; if opening throws, _ctx is left null and not pointing
    // at a drained encoder.
    _ctx.reset();
    _ctx = std::make_unique<details::AVAEncodeContext>(_codec, _options, _options_order, si);
}

void AVAudioEncoder::describe_output() {
    AVCodecContext const* c = _ctx->_context.get();
    auto metadata = _in_stream->metadata();
    // A configured language overrides the one in the input's metadata.
    if (!_language.empty())
        metadata["language"] = _language;
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> params(avcodec_parameters_alloc());
    if (!params || avcodec_parameters_from_context(params.get(), c) < 0)
        throw std::bad_alloc();
    std::string const extradata(reinterpret_cast<char const*>(c->extradata), c->extradata ? c->extradata_size : 0);
    // The bit rate is turned into bytes per second, 128000 becoming 16000. The time base of one
    // tick per sample equals the encoder's own, so packet times need no further conversion.
    _out_stream = new command::AudioStreamInfoImpl(
        _in_stream->channel(), _outname, _codec, static_cast<uint32_t>(c->bit_rate / 8),
        command::timebase_type(1, static_cast<int>(_in_stream->freq())), extradata, _in_stream->freq(),
        _in_stream->layout(), _in_stream->sample_fmt(), metadata, params.get());
}

void AVAudioEncoder::handler(const command::MediaPacket* pkt) {
    log(log_avaudioencoder, DEBUG, "handler: rc=", pkt->refcount(), " ", *pkt);
    auto const* si = audio_of(pkt);
    if (!si || !_in_stream)
        return;
    // A packet carrying another description object is still accepted if the stream name is the
    // same.
    if (si != _in_stream.get() && si->name() != _in_stream->name())
        return;
    // The end of a stream closes the encoder but keeps _in_stream, so sound that follows reopens
    // it here from the packet's own description.
    if (!_ctx) {
        if (_outname.empty())
            _outname = _name;
        open_encoder(si);
    }
    // Blocks without a time cannot be judged and are encoded as they come.
    if (pkt->dts() != AV_NOPTS_VALUE && !judged(pkt, *si))
        return;
    encode_block(pkt);
}

void AVAudioEncoder::encode_block(const command::MediaPacket* pkt) {
    push_to_filtergraph(pkt);
    // A block may complete no frame, one or several, so the sink is read until it has none left.
    while (get_from_filtergraph()) {
        encode(false);
        av_frame_unref(_ctx->_filtered_frame.get());
    }
}

// Returns true if the block may be encoded now, and false if the judge has kept it. Blocks the
// judge gives back are encoded here first, so the caller's block follows them in order.
bool AVAudioEncoder::judged(command::MediaPacket const* pkt, command::AudioStreamInfo const& si) {
    // Before the first timed block there is no end to measure against.
    if (_releasing || !_next)
        return true;
    // The same shift that moves_on will add, so both compare the block with _next on the output's
    // timeline.
    command::ts_type const start = pkt->dts() + _shift;
    command::ts_type const end = *_next;
    // Behind the end of the last one: moves_on judges it.
    if (start <= end && !_judge.holds())
        return true;
    AVRational const tb = tsconvert::to_av(si.tb());
    // The judge works in microseconds: 4800 ticks of 1/48000 become 100000. Once it holds a block,
    // later ones reach it too, even those that start at or before the end.
    auto judged = _judge.judge(pkt, av_rescale_q(start, tb, tsconvert::av_microseconds),
                               av_rescale_q(end, tb, tsconvert::av_microseconds), now_time_us());
    if (judged.dropped > 0)
        limited(log_avaudioencoder, WARNING, _name, ": ", judged.dropped,
                " blocks far ahead of the end of the last at ", end, " on no timeline: dropped");
    switch (judged.verdict) {
        case TimelineJudge::Verdict::held:
            return false;
        case TimelineJudge::Verdict::on_line:
            if (!judged.before.empty())
                // Damage a source sends on every block: through the limiter.
                limited(log_avaudioencoder, WARNING, _name, ": ", judged.before.size(),
                        judged.before.size() == 1 ? " block" : " blocks", " far ahead of the end of the last at ", end,
                        " put back on the timeline");
            // These blocks had wrong times, so they are laid end to end from _next and their own
            // times ignored.
            pass_held(judged.before, true);
            return true;
        case TimelineJudge::Verdict::step:
            limited(log_avaudioencoder, WARNING, _name, ": the sound's times stepped ahead from ", end, " to about ",
                    start, " and went on from there: the sound follows them");
            // Here the blocks' own times were right, so they keep them and the gap before the
            // first remains in the output.
            pass_held(judged.before, false);
            return true;
    }
    return true;
}

void AVAudioEncoder::pass_held(std::vector<TimelineJudge::MessagePtr> const& blocks, bool put_back) {
    // _put_back is read by moves_on, deep inside encode_block, so it must be set only while these
    // blocks go through.
    _releasing = true;
    _put_back = put_back;
    for (auto const& block : blocks)
        if (auto const* pkt = dynamic_cast<command::MediaPacket const*>(block.get()))
            encode_block(pkt);
    _put_back = false;
    _releasing = false;
}

void AVAudioEncoder::push_to_filtergraph(const command::MediaPacket* pkt) {
    auto const* si = static_cast<const command::AudioStreamInfo*>(pkt->stream().get());
    auto const [data, size] = pkt->data();
    // Bytes of one sample over all channels, 4 for 16-bit stereo. A block of 4098 bytes is then
    // refused, as it would end in a partial sample. The zero test also keeps the remainder from
    // dividing by zero.
    size_t const frame_bytes = si->ssize() * si->nchan();
    if (frame_bytes == 0 || size % frame_bytes != 0) {
        log(log_avaudioencoder, WARNING, "Wrong raw audioframe size - ", size, " in the ", si->name(), " stream");
        return;
    }
    int const channels = static_cast<int>(si->nchan());
    int const count = static_cast<int>(size / frame_bytes);
    AVFrame* frame = _ctx->_in_frame.get();
    frame->sample_rate = static_cast<int>(si->freq());
    frame->format = si->sample_fmt();
    av_channel_layout_from_mask(&frame->ch_layout, si->layout().mask());
    command::ts_type start = pkt->dts();
    // moves_on may change start, so the frame's time is set only after it; on false the whole
    // block is dropped.
    if (start != AV_NOPTS_VALUE && !moves_on(start, count, *si))
        return;
    frame->nb_samples = count;
    frame->pts = start;

    // The frame only describes the block in place; the buffer source copies it.
    std::vector<uint8_t*> planes(channels);
    int const err = av_samples_fill_arrays(planes.data(), frame->linesize, reinterpret_cast<uint8_t const*>(data),
                                           channels, count, si->sample_fmt(), 1);
    if (err < 0) {
        log(log_avaudioencoder, INFO, "Can't fill arrays: ", ffmpeg::Error(err).text());
        av_frame_unref(frame);
        return;
    }
    // The frame's own array has room for AV_NUM_DATA_POINTERS planes only. Planar sound with more
    // channels is reached through extended_data, which points at the full list.
    for (int i = 0; i < channels && i < AV_NUM_DATA_POINTERS; ++i)
        frame->data[i] = planes[i];
    frame->extended_data = planes.data();
    int const added = av_buffersrc_add_frame(_ctx->_buffersrc_ctx, frame);
    // Must be restored before the unref: av_frame_unref frees extended_data when it differs from
    // data, and here it points into the local vector.
    frame->extended_data = frame->data;
    av_frame_unref(frame);
    if (added < 0)
        log(log_avaudioencoder, INFO, "Can't add frame to filtergraph: ", ffmpeg::Error(added).text());
}

// Places a timed block on the output's timeline. It replaces start with the shifted time, advances
// _next, and returns false when the block is to be dropped. Sound that stays behind the last end
// for a whole second is taken as a discontinuity, and _shift is enlarged to carry it past that
// end.
bool AVAudioEncoder::moves_on(command::ts_type& start, int samples, command::AudioStreamInfo const& si) {
    AVRational const tb = tsconvert::to_av(si.tb());
    // Taken before the shift is added: steps of the programme are looked up by input time.
    int64_t const at_us = av_rescale_q(start, tb, tsconvert::av_microseconds);
    // 1024 samples at 48000 Hz are 1920 ticks in a 1/90000 base.
    int64_t const length = av_rescale_q(samples, AVRational{1, static_cast<int>(si.freq())}, tb);
    start += _shift;
    if (_put_back && _next)
        start = *_next;
    // Only a block that ends at or before the last end counts as behind. With _next at 48000, a
    // block of 1024 from 47500 ends at 48524 and is accepted despite the overlap.
    if (!_next || start + length > *_next) {
        _behind.reset();
        _next = start + length;
        return true;
    }
    // Remembers where the run of late blocks began; any block that moves past the end clears it.
    if (!_behind)
        _behind = Behind{at_us, start, 0};
    // After the step the input goes on by its own time: what is dropped meanwhile is a hole,
    // and the sound keeps its place against the programme's pictures.
    auto const step_by = [&](command::ts_type delta) {
        command::ts_type const end = *_next;
        // The step is widened if it would still leave the block before the end: with start 1000,
        // end 5000 and delta 3000, delta becomes 4000.
        if (start + delta < end)
            delta = end - start;
        _shift += delta;
        start += delta;
        _next = start + length;
        _behind.reset();
        return delta;
    };
    command::ts_type const end = *_next;
    // A step already known to the programme near this time is applied at once, without waiting for
    // a second of late sound.
    if (auto const step = _programme->taken_near(_behind->at_us, _last_step)) {
        _last_step = step;
        command::ts_type const delta = step_by(av_rescale_q(step->shift_us, tsconvert::av_microseconds, tb));
        limited(log_avaudioencoder, WARNING, _name, ": sound at or before ", end,
                ": the programme's discontinuity taken (moved by ", delta, ")");
        return true;
    }
    // Late sound is counted in samples, this block included. At 48000 Hz with blocks of 1024, 46
    // blocks (47104 samples) are dropped and the 47th, reaching 48128, brings the step.
    _behind->samples += samples;
    if (_behind->samples < si.freq()) {
        limited(log_avaudioencoder, WARNING, _name, ": sound at ", start, " ends at or before ", end,
                ", where the last ended: dropped");
        return false;
    }
    // Copied first because step_by clears _behind.
    int64_t const to_us = _behind->at_us;
    // Measured from the first late block, not this one, so the dropped second stays as a gap. With
    // end 480000 and a run that began at 96000, delta is 384000, and a block now at 143104 lands
    // at 527104.
    command::ts_type const delta = step_by(end - _behind->start);
    _last_step = _programme->take(to_us, av_rescale_q(delta, tb, tsconvert::av_microseconds));
    limited(log_avaudioencoder, WARNING, _name, ": a second of sound at or before ", end,
            ": taken as a discontinuity, the sound goes on after it (moved by ", delta, ")");
    return true;
}

bool AVAudioEncoder::get_from_filtergraph() {
    // Any negative result, whether more input is needed, the end or an error, counts as no frame.
    return av_buffersink_get_frame(_ctx->_buffersink_ctx, _ctx->_filtered_frame.get()) >= 0;
}

// Sends the filtered frame, or null to start draining when flush is true, then passes on each
// packet that is ready.
void AVAudioEncoder::encode(bool flush) {
    AVCodecContext* c = _ctx->_context.get();
    AVFrame* frame = nullptr;
    if (!flush) {
        frame = _ctx->_filtered_frame.get();
        // The graph keeps input ticks while the encoder counts samples: 1920 in 1/90000 becomes
        // 1024 in 1/48000.
        if (frame->pts != AV_NOPTS_VALUE)
            frame->pts =
                av_rescale_q(frame->pts, tsconvert::to_av(_in_stream->tb()), tsconvert::to_av(_out_stream->tb()));
    }
    if (int const err = avcodec_send_frame(c, frame); err < 0) {
        log(log_avaudioencoder, ERROR, "Error sending a frame for encoding (", ffmpeg::Error(err).text(), ")");
        exit_after_pause(2);
    }
    for (;;) {
        // Packets passed on belong to their receivers, so each attempt needs a new one; the last,
        // left empty, is simply released.
        boost::intrusive_ptr<AVMediaPkt> pkt(new AVMediaPkt);
        pkt->_si = _out_stream;
        int const err = avcodec_receive_packet(c, pkt->_pkt.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0) {
            log(log_avaudioencoder, WARNING, "Error encoding audio frame (", ffmpeg::Error(err).text(), ")");
            break;
        }
        pass_command(pkt);
    }
}

// Drains the graph, then the encoder. Neither accepts input afterwards, so the callers close or
// reopen _ctx next.
void AVAudioEncoder::flush() {
    if (!_ctx)
        return;
    // A null frame marks the end of input, which makes the sink release the remaining samples even
    // if they are fewer than a full frame.
    if (int const err = av_buffersrc_add_frame(_ctx->_buffersrc_ctx, nullptr); err < 0)
        log(log_avaudioencoder, INFO, "Can't flush filtergraph: ", ffmpeg::Error(err).text());
    while (get_from_filtergraph()) {
        encode(false);
        av_frame_unref(_ctx->_filtered_frame.get());
    }
    encode(true);
}

void AVAudioEncoder::handler(const command::EndOfStream* eos) {
    auto const* s = eos->stream().get();
    if (!_in_stream || !s || (s != _in_stream.get() && s->name() != _in_stream->name()))
        return;
    // Nothing more will tell a glitch from a step.
    if (_ctx)
        pass_held(_judge.release(), false);
    flush();
    if (_out_stream)
        pass_command(new command::EndOfStream(_out_stream.get()));
    _ctx.reset();
}

std::string AVAudioEncoder::params_json() const {
    boost::property_tree::ptree pt;
    pt.put("codec", _codec);
    boost::intrusive_ptr<const command::AudioStreamInfo> in;
    {
        // Only the pointer is copied under the lock; the reference then keeps the description
        // alive while it is read.
        std::lock_guard lock(_stream_mx);
        in = _in_stream;
    }
    // Without a usable description the answer has just the codec and the options.
    if (in) {
        pt.put("sample_fmt", static_cast<int>(in->sample_fmt()));
        pt.put("sample_rate", in->freq());
        pt.put("channel_layout", in->layout().mask());
        pt.put("channels", in->nchan());
    }
    for (auto const& [key, value] : _options)
        pt.put(key, value);
    std::ostringstream os;
    // write_json writes every value as a quoted string, numbers included.
    boost::property_tree::write_json(os, pt, true);
    return os.str();
}

void AVAudioEncoder::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    // Only a GET whose path has exactly three elements, the last being "params", is answered here;
    // other requests go to the base class.
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3 ||
        server->path_element(2) != "params")
        return Filter::on_http(server);
    std::string const body = params_json();
    utility::http::Response r;
    r.setStatus(200, "OK");
    r.setHeader("Content-Type", "application/json");
    r.send(body.c_str());
    server->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
