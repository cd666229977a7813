// One open FFmpeg video encoder for the pictures of one input description, optionally on a device.
#include "tessaline/avvencodecontext.hpp"

#include <stdexcept>

#include <boost/lexical_cast.hpp>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "tessaline/codecdictionary.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

// Opens one FFmpeg video encoder from a codec name, ordered options and the description of the
// pictures to come. The options are sorted first: some are used here, the others go to the codec.
// A device and the input's surface pool are attached next, then the geometry is set and the codec
// opened, since opening reads all of these. A failure on the way throws, so a constructed object
// holds an open encoder.
utility::logger::category log_avvencodecontext("avvencoder");

}  // namespace

AVVEncodeContext::AVVEncodeContext(const std::string& codec, const std::string& hwaccel, const Options& options,
                                   const std::vector<std::string>& options_order,
                                   const command::VideoStreamInfo* stream, bool reuse_hw_context) {
    _context = ffmpeg::encoder_context(codec);
    utility::logger::log(log_avvencodecontext, utility::logger::INFO, "Video encoder codec name: ", codec);

    CodecDictionary dict;
    // With this flag the codec puts its setup into extradata, from where the encoder's output
    // description takes it.
    bool global_header = true;
    char const* device = nullptr;
    for (auto const& key : options_order) {
        auto it = options.find(key);
        if (it == options.end())
            continue;
        if (key == "global_header") {
            // Takes 1 or 0; a word such as true throws bad_lexical_cast.
            global_header = boost::lexical_cast<bool>(it->second);
            continue;
        }
        // The value names the device and also stays an option for the codec.
        if (key == "gpu")
            device = it->second.c_str();
        dict.set(key, it->second);
    }

    if (!hwaccel.empty())
        attach_hw_device(hwaccel, device, reuse_hw_context, stream);

    AVCodecContext* ctx = _context.get();
    ctx->width = static_cast<int>(stream->width());
    ctx->height = static_cast<int>(stream->height());
    // One tick is one picture: 30000/1001 pictures a second give a time base of 1001/30000.
    ctx->time_base = av_inv_q(tsconvert::to_av(stream->fps()));
    ctx->sample_aspect_ratio = tsconvert::to_av(stream->aspect());
    ctx->pix_fmt = stream->pix_fmt();
    if (global_header)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!dict.has("threads"))
        dict.set("threads", "auto");

    if (int e = avcodec_open2(ctx, ctx->codec, dict.get()); e < 0)
        throw std::runtime_error("Cannot init encoder: " + codec + " (" + ffmpeg::Error(e).text() + ")");
    dict.log_left(log_avvencodecontext);
}

// Either shares the device ffmpeg::get_hw_device gives or creates one of its own, which
// _hw_device_ctx then owns. The codec context holds a separate reference in both cases.
void AVVEncodeContext::attach_hw_device(const std::string& hwaccel, const char* device, bool reuse_hw_context,
                                        const command::VideoStreamInfo* stream) {
    AVBufferRef* hw_device = nullptr;
    if (reuse_hw_context) {
        hw_device = ffmpeg::get_hw_device(hwaccel, device);
    } else {
        AVHWDeviceType const type = av_hwdevice_find_type_by_name(hwaccel.c_str());
        if (type == AV_HWDEVICE_TYPE_NONE)
            throw std::runtime_error("Can't find HWDevice for hwaccel " + hwaccel);
        AVBufferRef* created = nullptr;
        if (int e = av_hwdevice_ctx_create(&created, type, device, nullptr, 0); e < 0)
            throw std::runtime_error("Cannot create hwdevice ctx for h264_qsv (" + ffmpeg::Error(e).text() + ")");
        _hw_device_ctx.reset(created);
        hw_device = created;
    }
    _context->hw_device_ctx = av_buffer_ref(hw_device);
    if (!_context->hw_device_ctx)
        throw std::runtime_error("Failed to set _context->hw_device_ctx");
    // Pictures already in hardware surfaces come from this pool, and the encoder must know it
    // before it opens.
    if (AVBufferRef* frames = stream->hw_frames_ctx()) {
        _context->hw_frames_ctx = av_buffer_ref(frames);
        if (!_context->hw_frames_ctx)
            throw std::bad_alloc();
    }
}

}  // namespace zq::korvalis::tessaline::details
