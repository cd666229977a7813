// SceneDetector: watches one video stream for scene changes, static and frozen pictures, with JPEG snapshots.
#include "tessaline/scenedetector.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "tessaline/httpanswer.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

// Rates each raw picture of one video stream by its mean difference from the picture before, turns
// runs of small differences into a status word, and keeps a JPEG of the latest scene change. The
// handler builds a context from the first raw packet; the context owns the scaler, the encoder and
// the previous picture. Each later packet is checked for shape, compared, counted, perhaps
// encoded, and only then stored as the previous one. Status, JPEG and channel name are shared with
// the HTTP side under _io_mutex.
utility::logger::category log_scenedetector("scenedetector");

std::string av_text(int rc) {
    return ffmpeg::Error(rc).text();
}

}  // namespace

namespace details {

// A missing or unopenable encoder throws, so no context comes to exist and the handler tries again
// with the next packet. A missing scaler is only logged: comparison works without it.
SceneDetectorContext::SceneDetectorContext(boost::intrusive_ptr<const command::VideoStreamInfo> src, int width,
                                           int height)
    : _srcstream(std::move(src)), _width(width), _height(height) {
    auto const* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) {
        log(log_scenedetector, WARNING, "Codec not found");
        throw std::runtime_error("Cannot find encoder for jpg");
    }
    c.reset(avcodec_alloc_context3(codec));
    if (!c)
        throw std::runtime_error("Cannot allocate codec context");
    c->width = _width;
    c->height = _height;
    // With this flag the encoder takes its quantiser from each frame's quality field, which
    // snapshot() sets; qmin and qmax below pin it to the same value, 3.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->bit_rate = 400000;
    // The encoder does not open without a time base. Pictures are encoded singly, so its value
    // carries no timing.
    c->time_base = {1, 1};
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->qmin = 3;
    c->qmax = 3;
    if (int const rc = avcodec_open2(c.get(), codec, nullptr); rc < 0) {
        log(log_scenedetector, WARNING, "Could not open codec");
        throw std::runtime_error("Could not open codec: " + av_text(rc));
    }
    log(log_scenedetector, VERBOSE, "width=", _width, ", height=", _height);
    sws_ctx.reset(sws_getContext(static_cast<int>(_srcstream->width()), static_cast<int>(_srcstream->height()),
                                 static_cast<AVPixelFormat>(_srcstream->pix_fmt()), _width, _height,
                                 AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_ctx)
        log(log_scenedetector, INFO, "sws_getContext error");
}

// Compares the first width * height bytes of both pictures, the luma plane in 8-bit planar YUV, on
// a checkerboard of half the samples. The sum is still divided by all of them, so a 4x2 picture in
// which every sample moved by 10 gives 40 / 8 = 5, not 10; thresholds are on that scale. frame1
// must already hold a picture.
double SceneDetectorContext::_mafd(uint8_t const* cur) const {
    int const w = static_cast<int>(_srcstream->width());
    int const h = static_cast<int>(_srcstream->height());
    if (w <= 0 || h <= 0)
        return 0;
    uint8_t const* prev = frame1.data();
    double sum = 0;
    // An odd last row has no partner row: only its even samples count.
    for (int r = 0; r < h; r += 2)
        for (int j = 0; j < w; j += 2) {
            size_t const a = static_cast<size_t>(r) * w + j;
            sum += std::abs(prev[a] - cur[a]);
            if (r + 1 < h && j + 1 < w) {
                // The partner lies one row down and one column right: with w = 4, r = 0 and j = 2,
                // a is 2 and b is 7.
                size_t const b = static_cast<size_t>(r + 1) * w + j + 1;
                sum += std::abs(prev[b] - cur[b]);
            }
        }
    return sum / (w * h);
}

// Scales the picture to the output size and encodes it as one JPEG. The scaler and encoder are
// reused from call to call; frame and packet are made anew. FFmpeg failures are thrown.
std::vector<uint8_t> SceneDetectorContext::snapshot(uint8_t const* picture) {
    // Without a scaler (logged when it was refused) there is no snapshot, only the status.
    if (!sws_ctx)
        return {};
    ffmpeg::FramePtr jpg(av_frame_alloc());
    ffmpeg::PacketPtr pkt(av_packet_alloc());
    if (!jpg || !pkt)
        throw std::runtime_error("Failed to allocate frame or packet");
    // av_frame_get_buffer works out the planes from these three fields, so they come first.
    jpg->format = AV_PIX_FMT_YUVJ420P;
    jpg->width = _width;
    jpg->height = _height;
    if (av_frame_get_buffer(jpg.get(), 0) < 0)
        throw std::runtime_error("Failed to allocate image buffer");
    uint8_t* src[4];
    int src_lines[4];
    int const sw = static_cast<int>(_srcstream->width());
    int const sh = static_cast<int>(_srcstream->height());
    // Only points into the caller's picture, copying nothing. Alignment 1 means rows without
    // padding, the same layout the handler measures its packets by.
    if (av_image_fill_arrays(src, src_lines, picture, static_cast<AVPixelFormat>(_srcstream->pix_fmt()), sw, sh, 1) < 0)
        throw std::runtime_error("scenedetector: sws_scale error");
    if (sws_scale(sws_ctx.get(), src, src_lines, 0, sh, jpg->data, jpg->linesize) < 0)
        throw std::runtime_error("scenedetector: sws_scale error");
    log(log_scenedetector, DEBUG, "sws_scale, frame->width ", jpg->width, ", frame->height ", jpg->height);
    // Frame quality is in lambda units, hence the factor on quantiser 3.
    jpg->quality = FF_QP2LAMBDA * 3;
    if (int const rc = avcodec_send_frame(c.get(), jpg.get()); rc < 0)
        throw std::runtime_error("avcodec_send_frame error: " + av_text(rc));
    // MJPEG has no frames that depend on later ones, so one packet is expected for the one frame
    // sent, without draining the encoder.
    if (int const rc = avcodec_receive_packet(c.get(), pkt.get()); rc < 0)
        throw std::runtime_error("avcodec_receive_packet error: " + av_text(rc));
    // The bytes are copied out before pkt releases them.
    return {pkt->data, pkt->data + pkt->size};
}

}  // namespace details

SceneDetector::SceneDetector(Params params) : _params(params) {
    // A function-local static: initialised once, by the first detector made.
    static ffmpeg::Init init;
}

void SceneDetector::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() == utility::http::METHOD_GET && server->path_size() == 3) {
        auto const& command = server->path_element(2);
        if (command == "status")
            return http_answer(server, 200, "Ok", status());
        if (command == "pic") {
            // Works on a copy, so the lock is not held while the answer is built; before the first
            // snapshot the body is empty.
            auto const pic = picture();
            return http_answer(server, 200, "Ok", std::string(pic.begin(), pic.end()), "image/jpeg");
        }
        if (command == "channel")
            return http_answer(server, 200, "Ok", channel(), "text/plain; charset=utf-8");
    }
    Filter::on_http(server);
}

std::string SceneDetector::status() const {
    std::lock_guard lock(_io_mutex);
    return _st;
}

std::vector<uint8_t> SceneDetector::picture() const {
    std::lock_guard lock(_io_mutex);
    return _picture;
}

std::string SceneDetector::channel() const {
    std::lock_guard lock(_io_mutex);
    return _channel;
}

void SceneDetector::set_status(char const* text) {
    std::lock_guard lock(_io_mutex);
    _st = text;
}

// Differences below min count towards "static". A difference of exactly 0 reaches the freeze count
// only when min is not above 0. The status changes once a run exceeds run_limit; until then the
// former word stays.
void SceneDetector::update_status(double mafd) {
    if (mafd < _params.min) {
        if (++_pkt_num > run_limit) {
            set_status("static");
            log(log_scenedetector, VERBOSE, "Static video, number packet ", _pkt_num);
        }
    } else if (mafd != 0) {
        // One picture with enough movement ends both runs.
        _pkt_num = _pkt_freeze = 0;
        set_status("ok");
    } else if (++_pkt_freeze > run_limit) {
        set_status("freeze");
        log(log_scenedetector, VERBOSE, "Freeze video, number packet ", _pkt_freeze);
    }
}

void SceneDetector::handler(const command::MediaPacket* pkt) {
    log(log_scenedetector, DEBUG, "handler: ", *pkt);
    if (!_ctx) {
        auto const src = boost::dynamic_pointer_cast<const command::VideoStreamInfo>(pkt->stream());
        if (!src || !src->codec().empty()) {
            log(log_scenedetector, WARNING, "Not a raw video stream: packet dropped");
            return;
        }
        // An output dimension not set in the parameters falls back to the source's own.
        _ctx =
            std::make_shared<details::SceneDetectorContext>(src, _params.width.value_or(static_cast<int>(src->width())),
                                                            _params.height.value_or(static_cast<int>(src->height())));
        std::lock_guard lock(_io_mutex);
        _channel = src->channel() ? src->channel()->name() : std::string();
    }
    auto const& src = _ctx->source();
    auto const [data, size] = pkt->data();
    // Pictures are compared and scaled in place: a packet shorter than a whole picture of
    // its description is not read.
    int const need = av_image_get_buffer_size(static_cast<AVPixelFormat>(src.pix_fmt()), static_cast<int>(src.width()),
                                              static_cast<int>(src.height()), 1);
    auto const* si = video_of(pkt);
    // A reopened source describes its stream anew; pictures of the same shape still count.
    bool const same_shape = si && si->codec().empty() && si->width() == src.width() && si->height() == src.height() &&
                            si->pix_fmt() == src.pix_fmt();
    // FFmpeg reports a bad format or size as a negative need, so the sign is tested before the
    // cast would turn it into a huge number. Longer packets pass.
    if (need <= 0 || size < static_cast<size_t>(need) || !same_shape) {
        log(log_scenedetector, WARNING, "Packet of ", size, " bytes is not a picture of the analysed stream: dropped");
        return;
    }
    auto const* cur = reinterpret_cast<uint8_t const*>(data);
    // The first picture is compared with itself and so yields 0.
    if (!_ctx->has_previous())
        _ctx->keep_previous(data, size);
    double const mafd = _ctx->_mafd(cur);
    bool const change = mafd > _params.k;
    if (!change)
        log(log_scenedetector, VERBOSE, "width:", src.width(), ", height:", src.height(), ", value:", mafd,
            ", _k:", _params.k, ", mafd:", mafd);
    update_status(mafd);
    // Without a stored JPEG any picture is encoded, changed or not, so one is available soon after
    // the start; an empty snapshot means another attempt at the next packet.
    bool const first = picture().empty();
    if (change || first) {
        log(log_scenedetector, VERBOSE, "change scene ", mafd);
        // Encoding runs outside the lock; HTTP readers wait only for the move.
        if (auto jpg = _ctx->snapshot(cur); !jpg.empty()) {
            std::lock_guard lock(_io_mutex);
            _picture = std::move(jpg);
        }
    }
    // Must follow the comparison and the snapshot. If the snapshot throws, the older picture
    // remains the reference.
    _ctx->keep_previous(data, size);
}

}  // namespace zq::korvalis::tessaline
