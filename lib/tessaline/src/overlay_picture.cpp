// Picture: decodes an overlay's picture (still or animated) and converts it to the size and format drawn.
#include "tessaline/overlay_picture.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "tessaline/codecdictionary.hpp"
#include "tessaline/ffmpeg.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Reads a still or animated picture from a path or from bytes in memory through FFmpeg and keeps
// two lists of frames: as decoded, and in the size and format to draw. The constructor opens the
// input and its decoder, fills unset targets from the source, then sends packets to the decoder
// until the input ends, and flushes it. Each decoded frame goes into both lists, scaled on the way
// to the second one when the targets differ from the source. A later resize starts again from the
// decoded list, so scaling losses do not add up.
utility::logger::category log_overlay_picture("picture");

using utility::logger::VERBOSE;
using utility::logger::WARNING;

constexpr int io_buffer_size = 4096;

// Logs at WARNING and throws with the text of the failed step.
[[noreturn]] void fail(std::string const& logged, std::string const& thrown) {
    utility::logger::log(log_overlay_picture, WARNING, logged);
    throw std::runtime_error(thrown);
}

// FFmpeg gives a null name for AV_PIX_FMT_NONE, which must not reach the log as a C string.
char const* pix_name(AVPixelFormat fmt) {
    char const* name = av_get_pix_fmt_name(fmt);
    return name ? name : "none";
}

command::rational_type exact(AVRational r) {
    return {r.num, r.den};
}

// Takes ownership of the frame; shared ownership lets the same frame stand in both lists when no
// conversion is needed.
std::shared_ptr<AVFrame> shared_frame(AVFrame* f) {
    if (!f)
        throw std::bad_alloc();
    return {f, ffmpeg::free_avframe};
}

}  // namespace

// FFmpeg's read callback for a picture in memory: copies what fits and moves the BufferData on.
// With requests of 4096 bytes, a 10000-byte picture is given as 4096, 4096 and 1808 bytes, then
// AVERROR_EOF, since FFmpeg expects that code and not 0 at the end.
int read_packet(void* opq, uint8_t* buf, int size) {
    auto* bd = static_cast<BufferData*>(opq);
    size_t const n = std::min(static_cast<size_t>(std::max(size, 0)), bd->size);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, bd->ptr, n);
    bd->ptr += n;
    bd->size -= n;
    return static_cast<int>(n);
}

// For a picture in memory the uri argument holds the picture's bytes, so _uri stays empty and the
// bytes do not get into error messages.
Picture::Picture(const std::string& uri, bool from_file, AVPixelFormat fmt, int width, int height, bool files_only)
    : _fmt(fmt), _w(width), _h(height), _uri(from_file ? uri : std::string()) {
    static ffmpeg::Init const init;
    // Released in reverse: the decoder, the input, then the I/O context the input reads.
    IOContext io_ctx(nullptr, ffmpeg::free_aviocontext);
    FormatContext fmt_ctx(nullptr, ffmpeg::free_input);
    CodecContext dec_ctx(nullptr, ffmpeg::free_avcodeccontext);
    // Must live as long as packets are read, because the I/O context keeps its address and
    // read_packet changes it.
    BufferData bd;
    init_decoder(uri, from_file, files_only, fmt_ctx, dec_ctx, io_ctx, bd);

    ffmpeg::PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        throw std::bad_alloc();
    // Zero means the source's own size, known only after init_decoder. Each side is filled alone:
    // 320 by 0 for a 640x480 source gives 320x480, not a proportional height.
    if (_w == 0)
        _w = _orig_w;
    if (_h == 0)
        _h = _orig_h;
    if (_fmt == AV_PIX_FMT_NONE)
        _fmt = _orig_fmt;
    Scaler sws_ctx(nullptr, ffmpeg::free_swscontext);
    // Without a difference the scaler stays null, and decode_and_convert then puts the decoded
    // frame itself in the drawn list.
    if (_w != _orig_w || _h != _orig_h || _fmt != _orig_fmt) {
        sws_ctx.reset(
            sws_getContext(_orig_w, _orig_h, _orig_fmt, _w, _h, _fmt, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws_ctx)
            fail("Unable to create SwsContext", "SwsContext error");
    }
    // A read error ends reading like the end of the input: the picture is what was read.
    while (av_read_frame(fmt_ctx.get(), pkt.get()) >= 0)
        decode_and_convert(pkt.get(), dec_ctx, sws_ctx);
    // The emptied packet makes the next call flush the decoder, which may still hold back frames;
    // without it the last ones could be lost.
    av_packet_unref(pkt.get());
    decode_and_convert(pkt.get(), dec_ctx, sws_ctx);
    if (_frames.empty())
        fail("Could not decode any picture from " + _uri, "no picture in " + _uri);
    utility::logger::log(log_overlay_picture, VERBOSE, "Picture decoded: ", _w, "x", _h, " (", pix_name(_fmt), "), ",
                         _frames.size(), " frames");
}

void Picture::init_decoder(const std::string& uri, bool from_file, bool files_only, FormatContext& fmt_ctx,
                           CodecContext& dec_ctx, IOContext& io_ctx, BufferData& bd) {
    AVFormatContext* input = avformat_alloc_context();
    if (!input)
        fail("Could not allocate AVFormatContext", "avformat_alloc_context error");
    // The bytes are not copied: bd points into uri, which must stay unchanged until reading is
    // over.
    if (!from_file) {
        bd.ptr = reinterpret_cast<const uint8_t*>(uri.data());
        bd.size = uri.size();
        auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
        io_ctx.reset(buffer ? avio_alloc_context(buffer, io_buffer_size, 0, &bd, read_packet, nullptr, nullptr)
                            : nullptr);
        if (!io_ctx) {
            // No context has taken the buffer here, and input has no owner yet, so both are freed
            // by hand; av_free accepts null.
            av_free(buffer);
            avformat_free_context(input);
            fail("Could not allocate AVIOContext", "avio_alloc_context error");
        }
        input->pb = io_ctx.get();
    }
    details::CodecDictionary options;
    if (files_only)
        options.set("protocol_whitelist", "file");
    // avformat_open_input frees the context when it fails.
    if (int const err = avformat_open_input(&input, from_file ? uri.c_str() : nullptr, nullptr, options.get()); err < 0)
        fail("Could not open source " + _uri, "avformat_open_input error: " + ffmpeg::Error(err).text());
    // Ownership passes only after a successful open; taken earlier, a failed open would lead to a
    // second free.
    fmt_ctx.reset(input);

    if (avformat_find_stream_info(input, nullptr) < 0)
        fail("Could not find stream information", "avformat_find_stream_info error");
    AVCodec const* decoder = nullptr;
    int const index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    // A missing decoder is let through so that the block below can report the codec's id.
    if (index < 0 && index != AVERROR_DECODER_NOT_FOUND)
        fail("Could not find video stream in " + _uri, "no video in " + _uri);
    AVStream* stream = index >= 0 ? input->streams[index] : nullptr;
    if (!stream || !decoder) {
        // Runs only to find a video stream whose codec id can go into the message.
        for (unsigned i = 0; !stream && i < input->nb_streams; ++i)
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                stream = input->streams[i];
        fail("Could not find decoder for " + std::to_string(stream ? static_cast<int>(stream->codecpar->codec_id) : 0),
             "no decoder for " + _uri);
    }
    _tb = exact(stream->time_base);

    dec_ctx.reset(avcodec_alloc_context3(decoder));
    if (!dec_ctx)
        fail(std::string("Can't create AVCodecContext ") + decoder->name, "no decoder for " + _uri);
    // Must come before avcodec_open2, as many decoders need the size and extradata when they open.
    if (avcodec_parameters_to_context(dec_ctx.get(), stream->codecpar) < 0)
        fail("Failed to copy codec parameters to decoder context", "params copy error");
    dec_ctx->framerate = stream->avg_frame_rate;
    // The constructor's loop sends packets to this one decoder without looking at their stream
    // index, so the demuxer is told to drop the other streams.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i] != stream)
            input->streams[i]->discard = AVDISCARD_ALL;
    details::CodecDictionary decoder_options;
    if (avcodec_open2(dec_ctx.get(), decoder, decoder_options.get()) < 0)
        fail("Could not open decoder", "no decoder for " + _uri);

    // Read after the decoder is opened, as opening may settle the pixel format.
    _orig_w = dec_ctx->width;
    _orig_h = dec_ctx->height;
    _orig_fmt = dec_ctx->pix_fmt;
    _orig_aspect = exact(dec_ctx->sample_aspect_ratio);
    // FFmpeg uses 0 for an unknown aspect ratio; the pixels are then taken as square.
    if (_orig_aspect == 0)
        _orig_aspect = 1;
}

void Picture::decode_and_convert(AVPacket* pkt, CodecContext& dec_ctx, Scaler& sws_ctx) {
    // A packet without data and size is sent as null, which starts the flush.
    if (int const e = avcodec_send_packet(dec_ctx.get(), pkt->data || pkt->size ? pkt : nullptr); e < 0) {
        av_packet_unref(pkt);
        fail("Decoder send error: " + ffmpeg::Error(e).text(), "decoder error");
    }
    // One packet may give no frame or several. Taking frames until EAGAIN also leaves the decoder
    // ready to accept the next packet.
    for (;;) {
        // A new frame for each round, because the previous one is now held by the lists.
        auto frame = shared_frame(av_frame_alloc());
        int const e = avcodec_receive_frame(dec_ctx.get(), frame.get());
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) {
            av_packet_unref(pkt);
            return;
        }
        if (e < 0) {
            av_packet_unref(pkt);
            fail("Decoder error: " + ffmpeg::Error(e).text(), "decoder error");
        }
        // Both lists grow together, so an index means the same picture in each.
        _orig_frames.push_back(frame);
        _frames.push_back(sws_ctx ? convert(sws_ctx.get(), *frame, _w, _h, _fmt) : frame);
    }
}

std::shared_ptr<AVFrame> Picture::convert(SwsContext* sws, const AVFrame& decoded, int width, int height,
                                          AVPixelFormat fmt) const {
    auto frame = shared_frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = fmt;
    // Scaling writes only pixels, so the duration is carried over by hand.
    frame->pkt_duration = decoded.pkt_duration;
    // Size and format must be set before this call. Alignment 1 leaves no padding between rows:
    // 100 RGBA pixels take 400 bytes.
    if (int const e = av_frame_get_buffer(frame.get(), 1); e < 0)
        fail("Can't alloc frame's buffer: " + ffmpeg::Error(e).text(), "av_frame_get_buffer error");
    sws_scale(sws, decoded.data, decoded.linesize, 0, decoded.height, frame->data, frame->linesize);
    return frame;
}

// AV_PIX_FMT_NONE keeps the present format. Unlike in the constructor, a width or height of 0 is
// an error here.
void Picture::resize(int width, int height, AVPixelFormat fmt) {
    if (width == _w && height == _h && (fmt == _fmt || fmt == AV_PIX_FMT_NONE))
        return;
    if (fmt == AV_PIX_FMT_NONE)
        fmt = _fmt;
    Scaler sws(nullptr, ffmpeg::free_swscontext);
    if (width > 0 && height > 0)
        sws.reset(
            sws_getContext(_orig_w, _orig_h, _orig_fmt, width, height, fmt, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws)
        fail("Unable to create SwsContext", "SwsContext error");
    // Built apart and swapped in at the end, so a conversion that throws leaves the picture as it
    // was.
    std::vector<std::shared_ptr<AVFrame>> frames;
    frames.reserve(_orig_frames.size());
    for (auto const& decoded : _orig_frames)
        frames.push_back(convert(sws.get(), *decoded, width, height, fmt));
    utility::logger::log(log_overlay_picture, VERBOSE, "Old size: ", _w, "x", _h, " (", pix_name(_fmt),
                         "), new: ", width, "x", height, " (", pix_name(fmt), ")");
    _frames.swap(frames);
    _w = width;
    _h = height;
    _fmt = fmt;
}

}  // namespace zq::korvalis::tessaline
