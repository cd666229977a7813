// EncoderMetrics: pairs pictures going into an encoder with the same ones decoded after it and scores them.
#include "tessaline/encodermetrics.hpp"

#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include "tessaline/avmediapkt.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/psnrcontext.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "tessaline/vmafcontext.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

// Measures how far an encoder changes pictures, by PSNR or VMAF. Stream info creates the engine
// and opens a decoder, but packets are ignored until an HTTP request starts a round. In a round,
// coded packets are decoded and raw ones taken as references, and both meet in the engine's queue
// under the same frame number. References count only after the first coded key frame. Once enough
// pairs exist, complete_measurement runs the engine and closes the round, and report gives its
// result.
utility::logger::category log_encodermetrics("encoder_metrics");

// The picture's place in frames; none for a stream without a frame rate.
std::optional<int64_t> frame_key(int64_t ts, const command::VideoStreamInfo& si) {
    auto const fps = si.fps();
    auto const tb = si.tb();
    if (fps.numerator() == 0 || tb.denominator() == 0)
        return std::nullopt;
    // Rounding to the nearest frame lets slightly different timestamps meet. At 25 fps and 1/90000
    // a frame lasts 3600 ticks, so 7200 and 7190 both give 2.
    return av_rescale_q(ts, tsconvert::to_av(tb), av_inv_q(tsconvert::to_av(fps)));
}

}  // namespace

EncoderMetrics::EncoderMetrics(std::string metric, int sampling_period, int num_frames,
                               boost::property_tree::ptree options)
    : _num_frames(num_frames),
      _metric(std::move(metric)),
      _sampling_period(sampling_period),
      _metric_options(std::move(options)) {
    static ffmpeg::Init init;
    // Rejecting other names here lets create_engine treat whatever is not psnr as vmaf.
    if (_metric != "psnr" && _metric != "vmaf") {
        log(log_encodermetrics, WARNING, "Metric \"", _metric, "\" is not supported yet, try vmaf, psnr");
        throw std::runtime_error("Unknown metric " + _metric);
    }
    // Checked at construction so that a build without libvmaf fails at once and not when the first
    // stream arrives.
    if (_metric == "vmaf" && !VMAFContext::available()) {
        log(log_encodermetrics, ERROR, "VMAF is not available: the program was built without libvmaf");
        throw std::runtime_error("VMAF is not available: the program was built without libvmaf");
    }
}

void EncoderMetrics::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    // The path must have exactly three elements, the last being the command; any other request
    // goes to the base class.
    if (server->method() == utility::http::METHOD_GET && server->path_size() == 3) {
        auto const& command = server->path_element(2);
        if (command == "get_report")
            return http_answer(server, 200, "OK", report(), "application/json");
        if (command == "prepare_report") {
            start_collecting();
            return http_answer(server, 200, "OK");
        }
    }
    Filter::on_http(server);
}

std::string EncoderMetrics::report() const {
    auto const* engine = _metric_ctx.load();
    // Before the first stream info there is no engine, and the report is an empty JSON object.
    return engine ? engine->get_report() : "{}";
}

void EncoderMetrics::start_collecting() {
    // More than the whole period must have passed since the last round ended: with a period of 60
    // and an end at 1000, 1060 is too early and 1061 starts. A round already under way is left as
    // it is.
    if (std::time(nullptr) - _last_report_time > _sampling_period && !_collect)
        _collect = true;
}

void EncoderMetrics::create_engine(const command::VideoStreamInfo& si) {
    auto const fmt = static_cast<AVPixelFormat>(si.pix_fmt());
    auto const w = static_cast<int>(si.width());
    auto const h = static_cast<int>(si.height());
    if (_metric == "psnr")
        _engine = std::make_unique<PSNRContext>(fmt, w, h);
    else
        _engine = std::make_unique<VMAFContext>(fmt, w, h, _metric_options);
    // The pointer that report reads is set only after the engine is fully built.
    _metric_ctx = _engine.get();
}

void EncoderMetrics::handler(const command::VideoStreamInfo* si) {
    // One engine serves both sides, with the format and size of whichever stream is announced
    // first.
    if (!_engine)
        create_engine(*si);
    // Only the first coded stream gets a decoder here; later ones leave it alone.
    if (!si->codec().empty() && !_encoded_stream) {
        _encoded_stream = si;
        init_decoder(*si);
    }
}

void EncoderMetrics::init_decoder(const command::VideoStreamInfo& si) {
    auto name = si.codec();
    if (name.empty()) {
        log(log_encodermetrics, ERROR, "Can't init decoder for compressed frames on raw stream");
        throw std::runtime_error("Can't init decoder on raw stream");
    }
    // These two names belong to an encoder, while FFmpeg's decoder for the same format is called
    // h264.
    if (name == "x264" || name == "libx264")
        name = "h264";
    auto const* codec = avcodec_find_decoder_by_name(name.c_str());
    if (!codec) {
        log(log_encodermetrics, ERROR, "Can't find decoder for ", name);
        throw std::runtime_error("Can't find decoder for " + si.codec());
    }
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        log(log_encodermetrics, ERROR, "Can't alloc context for ", name);
        throw std::runtime_error("Can't alloc context for " + name);
    }
    // Full codec parameters are preferred; without them only the extradata is carried over.
    if (auto const* params = si.av_params()) {
        if (int const rc = avcodec_parameters_to_context(ctx.get(), params); rc < 0)
            throw std::runtime_error("Can't open decoder: " + ffmpeg::Error(rc).text());
    } else if (auto const [data, size] = si.extradata(); size) {
        // FFmpeg requires zeroed padding after the extradata because its readers may run past the
        // end. The context frees this memory, so it has to come from av_mallocz.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata)
            throw std::bad_alloc();
        std::memcpy(ctx->extradata, data, size);
        ctx->extradata_size = static_cast<int>(size);
    }
    ctx->framerate = tsconvert::to_av(si.fps());
    if (int const rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
        log(log_encodermetrics, ERROR, "Can't open decoder: ", ffmpeg::Error(rc).text());
        throw std::runtime_error("Can't open decoder: " + ffmpeg::Error(rc).text());
    }
    // Stored only once it is open. After a failure _decoder_ctx keeps its old value, and if that
    // is null, decode tries again with the next packet.
    _decoder_ctx = std::move(ctx);
}

void EncoderMetrics::handler(const command::MediaPacket* pkt) {
    if (!_collect)
        return;
    auto const stream = pkt->stream();
    auto const* si = video_of(stream.get());
    if (!si || !_engine)
        return;
    // An empty codec name marks a raw picture, which is a reference; anything else comes from the
    // encoder.
    if (!si->codec().empty()) {
        decode(*pkt, *si);
    } else if (_got_key_frame) {
        // The key is built from the presentation time, as it is for decoded frames, because
        // decoding order differs once pictures are reordered.
        auto const key = frame_key(pkt->dts() + pkt->pts_offset(), *si);
        if (!key)
            return;
        try {
            // Indexing creates the entry if this picture is the first of its pair to arrive.
            _engine->frames_queue()[*key].set_reference_frame(pkt);
        } catch (std::runtime_error const& e) {
            log(log_encodermetrics, WARNING, "Reference picture dropped: ", e.what());
            return;
        }
    }
    // Checked after packets of both kinds, since either side can be the one that completes a pair.
    if (_engine->get_number_of_pairs() >= static_cast<size_t>(_num_frames))
        complete_measurement();
}

void EncoderMetrics::decode(const command::MediaPacket& pkt, const command::VideoStreamInfo& si) {
    // Covers a coded packet that arrives before a decoder has been opened from stream info.
    if (!_decoder_ctx)
        init_decoder(si);
    if (!_got_key_frame) {
        // Decoding can only begin at a key frame, so earlier packets of the round are skipped.
        if (!pkt.is_keyframe())
            return;
        _got_key_frame = true;
    }
    int rc;
    if (auto const* av = dynamic_cast<const AVMediaPkt*>(&pkt)) {
        // A packet that already wraps an AVPacket is sent as it is, without building a second one.
        rc = avcodec_send_packet(_decoder_ctx.get(), av->_pkt.get());
    } else {
        ffmpeg::PacketPtr tmp(av_packet_alloc());
        if (!tmp)
            throw std::bad_alloc();
        auto const [data, size] = pkt.data();
        // The temporary packet only borrows these bytes. It has no buffer reference, so freeing it
        // leaves them alone, and the decoder makes its own copy when it needs to keep them.
        tmp->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
        tmp->size = static_cast<int>(size);
        tmp->flags = pkt.is_keyframe() ? AV_PKT_FLAG_KEY : 0;
        tmp->dts = pkt.dts();
        tmp->pts = pkt.dts() + pkt.pts_offset();
        rc = avcodec_send_packet(_decoder_ctx.get(), tmp.get());
    }
    // A packet the decoder refuses is lost to the measurement, not to the job.
    if (rc < 0) {
        log(log_encodermetrics, ERROR, "Can't decode packet: ", ffmpeg::Error(rc).text());
        return;
    }
    // One packet may yield no frame or several, so frames are fetched until the decoder asks for
    // more input.
    for (;;) {
        ffmpeg::FramePtr frame(av_frame_alloc());
        if (!frame)
            throw std::bad_alloc();
        rc = avcodec_receive_frame(_decoder_ctx.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return;
        if (rc < 0) {
            log(log_encodermetrics, ERROR, "Error during decoding: ", ffmpeg::Error(rc).text());
            return;
        }
        // The frame is moved into the queue; one without a key is freed at the end of this pass.
        if (auto const key = frame_key(frame->pts, si))
            _engine->frames_queue()[*key].set_compressed_frame(std::move(frame));
    }
}

void EncoderMetrics::complete_measurement() {
    // Has to run before the queue is reset, because the pairs to be scored are held there.
    _engine->process();
    _engine->reset_frames_queue();
    _collect = false;
    // The next round waits for a key frame again. The engine and the decoder stay for it.
    _got_key_frame = false;
    _last_report_time = std::time(nullptr);
}

}  // namespace zq::korvalis::tessaline
