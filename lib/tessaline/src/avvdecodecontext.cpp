// One open FFmpeg video decoder, optionally on a hardware device with its surface negotiation.
#include "tessaline/avvdecodecontext.hpp"

#include <cstring>
#include <stdexcept>

#include "tessaline/codecdictionary.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/cpu.h>
}

namespace zq::korvalis::tessaline::details {

namespace {

// Opens one FFmpeg decoder for the stream of the packet it is given and keeps it, with the picture
// it decodes into, for the owner to drive. The constructor does the whole setup in order: find the
// decoder, copy the stream's parameters, gather the options, attach a device if one is asked for,
// open. With a device, FFmpeg calls back into get_hw_format, which reaches the object's state
// through the context's opaque pointer. Failures put down to the stream raise UnusableStream,
// which the video decoder catches to refuse the description; others pass through it.
utility::logger::category log_avvdecodecontext("avvdecoder");

using utility::logger::INFO;
using utility::logger::WARNING;

// Replaces the context's extradata by a padded copy of the description's.
void copy_extradata(AVCodecContext* ctx, std::pair<char const*, size_t> extradata) {
    // FFmpeg's bitstream readers may read past the end of the extradata, so it needs this zeroed
    // tail.
    auto* buffer = static_cast<uint8_t*>(av_mallocz(extradata.second + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!buffer)
        throw std::bad_alloc();
    std::memcpy(buffer, extradata.first, extradata.second);
    // The old buffer goes only once the new one exists, so a failed allocation leaves the context
    // as it was. The context then owns the new buffer and frees it with FFmpeg's allocator.
    av_freep(&ctx->extradata);
    ctx->extradata = buffer;
    ctx->extradata_size = static_cast<int>(extradata.second);
}

}  // namespace

// Small pictures get one or two threads depending on the cores; larger ones, a size of 0 and a
// single core leave the count to FFmpeg.
std::string AVVDecodeContext::threads_for(uint32_t width, uint32_t height, int cores) {
    // Widened before multiplying: 65536 x 65536 in 32 bits would give 0 and pass for an unknown
    // size.
    uint64_t const pixels = static_cast<uint64_t>(width) * height;
    if (cores <= 1 || pixels == 0 || pixels > max_two_thread_pixels)
        return "auto";
    return cores < min_cores_for_two ? "1" : "2";
}

// Configurations may name the encoder; its output is read by the h264 decoder. Other names pass
// unchanged.
std::string AVVDecodeContext::decoder_name(const std::string& codec) {
    return codec == "x264" || codec == "libx264" ? "h264" : codec;
}

// The packet supplies both the stream description and the pts offset that AVVideoDecoder later
// subtracts from a queued timestamp when a picture has none of its own.
AVVDecodeContext::AVVDecodeContext(const boost::intrusive_ptr<const command::MediaPacket>& packet,
                                   const Options& options, const std::vector<std::string>& options_order,
                                   const std::string& codec, const std::string& hwaccel)
    : _picture(av_frame_alloc()), _start_pts_offset(static_cast<uint64_t>(packet->pts_offset())) {
    if (!_picture)
        throw std::bad_alloc();
    auto const* stream = video_of(packet.get());
    if (!stream)
        throw std::runtime_error("Video decoder fed a packet without a video stream");

    std::string const name = decoder_name(codec.empty() ? stream->codec() : codec);
    utility::logger::log(log_avvdecodecontext, INFO, "Codec name: ", name);
    // A codec the source names without a decoder is the source's fault; one configured is
    // the job's.
    if (codec.empty() && !avcodec_find_decoder_by_name(name.c_str()))
        throw UnusableStream("Cannot find decoder for " + stream->codec());
    _codec_context = ffmpeg::decoder_context(name, stream->codec());
    // Pictures whose size or format differ from the first are handed out as they come: the
    // module describes them anew, so a source that changes format mid-stream goes on.
    AVCodecContext* ctx = _codec_context.get();

    // Full codec parameters bring their own extradata, so the description's bytes are used only
    // without them.
    if (stream->av_params()) {
        if (int e = avcodec_parameters_to_context(ctx, stream->av_params()); e < 0)
            throw UnusableStream("Cannot copy codec parameters (" + ffmpeg::Error(e).text() + ")");
    } else if (stream->extradata().second > 0) {
        copy_extradata(ctx, stream->extradata());
    }
    // Set after the parameters are copied, because that copy writes the context's pixel format
    // too.
    ctx->framerate = tsconvert::to_av(stream->fps());
    ctx->pix_fmt = stream->pix_fmt();

    CodecDictionary dict;
    dict.set("threads", threads_for(stream->width(), stream->height(), av_cpu_count()));
    char const* device = nullptr;
    // Walks the options in the order they were set; a key without a value is skipped.
    for (auto const& key : options_order) {
        auto it = options.find(key);
        if (it == options.end())
            continue;
        utility::logger::log(log_avvdecodecontext, INFO, "Set video decoder option: ", key, "=", it->second);
        dict.set(key, it->second);
        if (key == "gpu")
            device = it->second.c_str();
    }

    // The device and the format callback must be in place before the codec is opened.
    if (!hwaccel.empty())
        attach_hw_device(hwaccel, device);

    if (int e = avcodec_open2(ctx, ctx->codec, dict.get()); e < 0)
        throw UnusableStream("Could not open video input codec (error '" + ffmpeg::Error(e).text() + "')");
    // avcodec_open2 takes out the options it recognises, so what is left was not used.
    dict.log_left(log_avvdecodecontext);
}

AVVDecodeContext::~AVVDecodeContext() {
    // The codec context refers to _hw_frames_info, so it goes first.
    _codec_context.reset();
    _picture.reset();
}

// Gives the codec its own reference to the device. A device type without a known surface format
// gets no callback, and FFmpeg's default choice of format stays.
void AVVDecodeContext::attach_hw_device(const std::string& hwaccel, const char* device) {
    AVCodecContext* ctx = _codec_context.get();
    ctx->hw_device_ctx = av_buffer_ref(ffmpeg::get_hw_device(hwaccel, device));
    if (!ctx->hw_device_ctx)
        throw std::bad_alloc();
    _hw_frames_info._hw_pix_fmt = hw_surface_format(av_hwdevice_find_type_by_name(hwaccel.c_str()));
    if (_hw_frames_info._hw_pix_fmt != AV_PIX_FMT_NONE) {
        // The pointer leads into this object, so the object must stay where it is as long as the
        // codec lives.
        ctx->opaque = &_hw_frames_info;
        ctx->get_format = &AVVDecodeContext::get_hw_format;
    }
}

AVPixelFormat AVVDecodeContext::hw_surface_format(AVHWDeviceType type) {
    switch (type) {
        case AV_HWDEVICE_TYPE_VDPAU:
            return AV_PIX_FMT_VDPAU;
        case AV_HWDEVICE_TYPE_CUDA:
            return AV_PIX_FMT_CUDA;
        case AV_HWDEVICE_TYPE_VAAPI:
            return AV_PIX_FMT_VAAPI;
        case AV_HWDEVICE_TYPE_DXVA2:
            return AV_PIX_FMT_DXVA2_VLD;
        case AV_HWDEVICE_TYPE_QSV:
            return AV_PIX_FMT_QSV;
        case AV_HWDEVICE_TYPE_VIDEOTOOLBOX:
            return AV_PIX_FMT_VIDEOTOOLBOX;
        case AV_HWDEVICE_TYPE_D3D11VA:
            return AV_PIX_FMT_D3D11;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// FFmpeg calls this with the formats the decoder can give, ended by AV_PIX_FMT_NONE, and calls it
// again when the stream's format changes. Only the device's surface format is accepted; software
// formats on the list are passed over.
AVPixelFormat AVVDecodeContext::get_hw_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
    auto* info = static_cast<HWFramesInfo*>(ctx->opaque);
    for (AVPixelFormat const* f = formats; f && *f != AV_PIX_FMT_NONE; ++f) {
        if (*f != info->_hw_pix_fmt)
            continue;
        // The pool is made for the surface format just agreed; when it cannot be made the
        // decoder falls back to a pool of its own.
        info->_hw_frames_ctx.reset(ctx->hw_device_ctx ? av_hwframe_ctx_alloc(ctx->hw_device_ctx) : nullptr);
        if (!info->_hw_frames_ctx) {
            utility::logger::log(log_avvdecodecontext, WARNING, "Cannot allocate HW frames pool.");
            return *f;
        }
        // The pool's description must be complete before av_hwframe_ctx_init, which fixes it. Size
        // and software format come from the context, so each call makes a pool for the current
        // pictures.
        auto* frames = reinterpret_cast<AVHWFramesContext*>(info->_hw_frames_ctx->data);
        frames->format = *f;
        frames->sw_format = ctx->sw_pix_fmt;
        frames->width = ctx->width;
        frames->height = ctx->height;
        if (int e = av_hwframe_ctx_init(info->_hw_frames_ctx.get()); e < 0) {
            utility::logger::log(log_avvdecodecontext, WARNING, "Cannot initialise HW frames pool (",
                                 ffmpeg::Error(e).text(), ")");
            info->_hw_frames_ctx.reset();
            return *f;
        }
        // An earlier call may have left a pool here, which would leak if overwritten. The codec
        // gets its own reference, so a later reset of _hw_frames_ctx does not free a pool it still
        // uses.
        av_buffer_unref(&ctx->hw_frames_ctx);
        ctx->hw_frames_ctx = av_buffer_ref(info->_hw_frames_ctx.get());
        return *f;
    }
    utility::logger::log(log_avvdecodecontext, WARNING, "Failed to get HW surface format.");
    return AV_PIX_FMT_NONE;
}

}  // namespace zq::korvalis::tessaline::details
