// The plug that decodes a media file on demand and converts its pictures and sound to every announced stream.
#include "tessaline/frameprovider.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "tessaline/codecdictionary.hpp"
#include "tessaline/ffmpeg.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_frameprovider("frameprovider");

using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

// libavutil returns null for AV_PIX_FMT_NONE and for numbers it does not know; the empty string
// keeps such values printable in the log calls.
char const* pix_name(int fmt) {
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
    return name ? name : "";
}

[[noreturn]] void fail(std::string const& text) {
    throw std::runtime_error(text);
}

}  // namespace

// avformat_close_input wants the address of the pointer and nulls what it finds there. Here that
// is the local parameter, so the caller's own pointer is left dangling and must not be used again.
void free_fmt_ctx(AVFormatContext* ctx) {
    avformat_close_input(&ctx);
}

// Opens the source, picks one video and at most one audio stream, and opens their decoders.
// Failure at any of these steps throws, so a constructed object has a working video decoder. No
// conversion is set up yet: set_video_format and set_audio_format add one storage per announced
// name, and the get methods then pull packets through the decoders as needed.
FramesProvider::FramesProvider(std::string uri, std::string v_codec, std::string hwaccel, std::string gpu,
                               bool pass_frames, bool default_plug, bool files_only)
    : _uri(std::move(uri)),
      _v_codec(details::AVVDecodeContext::decoder_name(v_codec)),
      _hwaccel(std::move(hwaccel)),
      _gpu(std::move(gpu)),
      _pass_frames(pass_frames),
      _default_plug(default_plug),
      _frame(av_frame_alloc()) {
    if (!_frame)
        throw std::bad_alloc();
    if (!_v_codec.empty())
        utility::logger::log(log_frameprovider, INFO, "Codec name: ", _v_codec);

    // Options the demuxer does not recognise stay in the dictionary instead of failing the open,
    // so "loop" can be set for any kind of input.
    details::CodecDictionary options;
    // Demuxers with this option (the image-sequence demuxer) repeat their input forever.
    options.set("loop", "1");
    // The whitelist also covers what the demuxer opens by itself, such as the entries of a
    // playlist, not just the URI given here.
    if (files_only)
        options.set("protocol_whitelist", "file");
    AVFormatContext* input = nullptr;
    if (int const err = avformat_open_input(&input, _uri.c_str(), nullptr, options.get()); err < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Could not open source ", _uri);
        fail("avformat_open_input error: " + ffmpeg::Error(err).text());
    }
    // From here the member owns the context; on a failed open FFmpeg has already released it, so
    // there is nothing to clean up on the path above.
    _fmt_ctx.reset(input);
    utility::logger::log(log_frameprovider, INFO, "Opened source media ", _uri);

    if (avformat_find_stream_info(input, nullptr) < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Could not find stream information");
        fail("avformat_find_stream_info error");
    }
    _v_index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (_v_index < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Could not find video stream in ", _uri);
        fail("no video in " + _uri);
    }
    // A missing stream comes back as a negative error code, not necessarily -1. Clamping turns
    // every such code into -1, the value the other methods compare with to detect a file without
    // sound. Unlike missing video, this is not an error.
    _a_index = std::max(av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0), -1);
    // Discarded streams are dropped inside the demuxer, so av_read_frame does not return packets
    // that neither decoder would take.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (static_cast<int>(i) != _v_index && static_cast<int>(i) != _a_index)
            input->streams[i]->discard = AVDISCARD_ALL;

    // init_codec_ctx tells video from audio by comparing the index with _v_index, so both indices
    // must be settled before these calls.
    init_codec_ctx(_v_dec_ctx, _v_index);
    if (_a_index != -1)
        init_codec_ctx(_a_dec_ctx, _a_index);
}

FramesProvider::~FramesProvider() = default;

// Opens the decoder for one stream and stores it in the given context. The configured decoder name
// and the hardware device apply to video alone; audio gets the default decoder for its codec id.
// Everything set on the context, device and callback included, has to be in place before
// avcodec_open2.
void FramesProvider::init_codec_ctx(ffmpeg::CodecContextPtr& context, int index) {
    AVStream const* stream = _fmt_ctx->streams[index];
    bool const video = index == _v_index;
    AVCodec const* decoder = nullptr;
    if (video && !_v_codec.empty()) {
        utility::logger::log(log_frameprovider, NOTICE, "Find decoder for codec ", _v_codec);
        decoder = avcodec_find_decoder_by_name(_v_codec.c_str());
        if (!decoder) {
            utility::logger::log(log_frameprovider, WARNING, "Could not find decoder for codec ", _v_codec);
            fail("Cannot find decoder for " + _v_codec);
        }
    } else {
        decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!decoder) {
            utility::logger::log(log_frameprovider, WARNING, "Could not find decoder for codec with id ",
                                 static_cast<int>(stream->codecpar->codec_id));
            fail("no decoder for " + _uri);
        }
    }
    context.reset(avcodec_alloc_context3(decoder));
    if (!context) {
        utility::logger::log(log_frameprovider, WARNING, "Could not alloc codec context");
        fail("alloc_context error");
    }
    AVCodecContext* ctx = context.get();
    // With this flag the decoder drops frames whose parameters differ from those of the first
    // decoded frame. It is requested just for decoders that hold frames back.
    if (decoder->capabilities & AV_CODEC_CAP_DELAY)
        ctx->flags |= AV_CODEC_FLAG_DROPCHANGED;
    if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0)
        fail("no decoder for " + _uri);

    details::CodecDictionary options;
    options.set("threads", "auto");
    if (video && !_hwaccel.empty()) {
        options.set("gpu", _gpu);
        // The codec context gets a reference of its own and releases it when it is freed.
        ctx->hw_device_ctx = av_buffer_ref(ffmpeg::get_hw_device(_hwaccel, _gpu.c_str()));
        if (!ctx->hw_device_ctx)
            throw std::bad_alloc();
        AVHWDeviceType const type = av_hwdevice_find_type_by_name(_hwaccel.c_str());
        char const* type_name = av_hwdevice_get_type_name(type);
        utility::logger::log(log_frameprovider, NOTICE, "HWDevice type: ", type_name ? type_name : "");
        _hw_frames_info._hw_pix_fmt = details::AVVDecodeContext::hw_surface_format(type);
        utility::logger::log(log_frameprovider, NOTICE,
                             "HWFramesInfo pixel_format: ", pix_name(_hw_frames_info._hw_pix_fmt));
        if (_hw_frames_info._hw_pix_fmt != AV_PIX_FMT_NONE) {
            // The context keeps a raw pointer to a member of this object, so the object must stay
            // at the same address while the decoder exists. When no surface format is known for
            // the device, the decoder keeps its default format choice.
            ctx->opaque = &_hw_frames_info;
            ctx->get_format = &details::AVVDecodeContext::get_hw_format;
        }
    }
    if (int const e = avcodec_open2(ctx, decoder, options.get()); e < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Could not open video decoder: ", ffmpeg::Error(e).text());
        fail("no decoder for " + _uri);
    }
}

// The base class records the announcement first, because video_info is dereferenced right after
// and again for each rescaled picture. A name that already has storage keeps its scaler and its
// queued pictures.
void FramesProvider::set_video_format(const command::VideoStreamInfo* info) {
    Plug::set_video_format(info);
    auto const name = info->name();
    if (_video.contains(name))
        return;
    auto const& v = *video_info(name);
    AVCodecContext const* dec = _v_dec_ctx.get();
    // With hardware decoding the real picture format is not known before the first frame, so NV12
    // is assumed. A wrong guess does no harm: rescale_video_frame checks the scaler against each
    // actual picture.
    AVPixelFormat const src_fmt = _hwaccel.empty() ? dec->pix_fmt : AV_PIX_FMT_NV12;
    VideoStorage storage;
    if (sws_isSupportedInput(src_fmt) && sws_isSupportedOutput(v._pix_fmt))
        storage._sws_ctx.reset(sws_getContext(dec->width, dec->height, src_fmt, static_cast<int>(v._width),
                                              static_cast<int>(v._height), v._pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                                              nullptr));
    if (!storage._sws_ctx) {
        utility::logger::log(log_frameprovider, WARNING, "Could not create SwsContext");
        fail("sws_getContext error");
    }
    utility::logger::log(log_frameprovider, NOTICE, "Create rescale context: ", dec->width, "x", dec->height, " [",
                         pix_name(src_fmt), "] -> ", v._width, "x", v._height, " [", pix_name(v._pix_fmt), "]");
    _video.emplace(name, std::move(storage));
}

// Without an audio stream no storage is made; get_audio_samples then answers with silence based on
// the recorded format.
void FramesProvider::set_audio_format(const command::AudioStreamInfo* info) {
    Plug::set_audio_format(info);
    auto const name = info->name();
    if (_a_index == -1 || _audio.contains(name))
        return;
    auto const& a = *audio_info(name);
    AVChannelLayout out_layout{};
    // A zero or unusable mask falls back to the default layout for the channel count, for example
    // stereo for 2 channels.
    if (a._channel_layout == 0 || av_channel_layout_from_mask(&out_layout, a._channel_layout) < 0)
        av_channel_layout_default(&out_layout, static_cast<int>(a._channels));
    AudioStorage storage;
    SwrContext* swr = nullptr;
    int const alloc =
        swr_alloc_set_opts2(&swr, &out_layout, a._sample_fmt, static_cast<int>(a._sample_rate), &_a_dec_ctx->ch_layout,
                            _a_dec_ctx->sample_fmt, _a_dec_ctx->sample_rate, 0, nullptr);
    // The resampler has copied the layout by now, so the local one can be released whether or not
    // the allocation worked.
    av_channel_layout_uninit(&out_layout);
    storage._swr_ctx.reset(swr);
    if (alloc < 0 || !swr) {
        utility::logger::log(log_frameprovider, WARNING, "Could not alloc SwrContext");
        fail("swr_alloc error");
    }
    if (swr_init(swr) < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Could not init SwrContext");
        fail("swr_init error");
    }
    // The size of 1 is just a starting capacity; the FIFO grows when more samples are written.
    storage._audiosamples.reset(av_audio_fifo_alloc(a._sample_fmt, static_cast<int>(a._channels), 1));
    if (!storage._audiosamples) {
        utility::logger::log(log_frameprovider, WARNING, "Could not alloc AVAudioFifo");
        fail("av_audio_fifo_alloc error");
    }
    _audio.emplace(name, std::move(storage));
}

// Feeds packets until waiting() reaches wanted, and returns false if the input cannot deliver
// that. Only a default plug starts over at the end. Example: 1024 samples are wanted and 600 wait
// at the end of the file, so 600 is noted and the file rewound. If the next pass adds 500, the
// loop ends with 1100; if it adds none, 600 equals 600 and the request fails.
template <class Waiting>
bool FramesProvider::decode_until(Waiting waiting, size_t wanted) {
    // What was waiting when the file last started over: a whole pass that added nothing
    // means the file will never serve this request.
    std::optional<size_t> at_rewind;
    while (waiting() < wanted) {
        if (_eof_reached) {
            if (!_default_plug)
                return false;
            if (at_rewind == waiting()) {
                utility::logger::log(log_frameprovider, WARNING, "Nothing decoded from ", _uri, " in a whole pass");
                return false;
            }
            at_rewind = waiting();
            rewind_file();
        }
        // Reading and draining stay paired: even when the read hits the end, the second call
        // collects the frames the decoders were still holding before the next turn looks at
        // _eof_reached.
        send_packet_to_decoder();
        get_frames_from_decoder();
    }
    return true;
}

// Hands out the oldest converted picture, decoding more if the queue is empty. An unknown name or
// an exhausted input gives a null block of size 0. The memory comes from av_malloc, and release()
// passes its ownership on with the block.
Plug::Block FramesProvider::get_video_frame(const std::string& name) {
    auto it = _video.find(name);
    if (it == _video.end())
        return {nullptr, 0};
    auto& queue = it->second._videoframes;
    if (!decode_until([&] { return queue.size(); }, 1))
        return {nullptr, 0};
    Buffer picture = std::move(queue.front());
    queue.pop_front();
    return {picture.release(), static_cast<uint64_t>(video_info(name)->_out_frame_size)};
}

// Returns exactly nb_samples per channel or a null block. If the input ends early, the samples
// already collected stay in the FIFO.
Plug::Block FramesProvider::get_audio_samples(const std::string& name, int nb_samples) {
    auto const* a = audio_info(name);
    if (!a || nb_samples <= 0)
        return {nullptr, 0};
    int const channels = static_cast<int>(a->_channels);
    if (_a_index == -1) {
        auto const [block, size] = ffmpeg::get_silence(nb_samples, channels, a->_sample_fmt);
        return {block, size};
    }
    auto const storage = _audio.find(name);
    if (storage == _audio.end())
        return {nullptr, 0};
    auto* fifo = storage->second._audiosamples.get();
    if (!decode_until([&] { return static_cast<size_t>(av_audio_fifo_size(fifo)); }, static_cast<size_t>(nb_samples)))
        return {nullptr, 0};
    // Alignment 1 means no padding between planes. For example, 1024 stereo samples of 16 bits
    // take 1024 * 2 * 2 = 4096 bytes.
    int const size = av_samples_get_buffer_size(nullptr, channels, nb_samples, a->_sample_fmt, 1);
    if (size <= 0)
        return {nullptr, 0};
    Buffer block(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size))));
    if (!block)
        throw std::bad_alloc();
    // One pointer per channel is enough for planar formats; interleaved ones use just the first.
    std::vector<uint8_t*> planes(static_cast<size_t>(channels));
    av_samples_fill_arrays(planes.data(), nullptr, block.get(), channels, nb_samples, a->_sample_fmt, 1);
    av_audio_fifo_read(fifo, reinterpret_cast<void**>(planes.data()), nb_samples);
    return {block.release(), static_cast<uint64_t>(size)};
}

size_t FramesProvider::video_frame_queue(const std::string& name) {
    auto it = _video.find(name);
    return it == _video.end() ? 0 : it->second._videoframes.size();
}

// Counts samples per channel, whereas video_frame_queue counts pictures. A file without sound
// reports the largest possible number, since silence can be produced in any amount.
size_t FramesProvider::audio_frame_queue(const std::string& name) {
    if (_a_index == -1)
        return std::numeric_limits<size_t>::max();
    auto it = _audio.find(name);
    return it == _audio.end() ? 0 : static_cast<size_t>(av_audio_fifo_size(it->second._audiosamples.get()));
}

// Reads one packet and passes it to the decoder of its stream. After the end has been seen it does
// nothing until rewind_file clears the flag.
void FramesProvider::send_packet_to_decoder() {
    if (_eof_reached)
        return;
    ffmpeg::PacketPtr packet(av_packet_alloc());
    if (!packet)
        throw std::bad_alloc();
    if (av_read_frame(_fmt_ctx.get(), packet.get()) < 0) {
        // The end of the file, or a read error: either way the decoders give up what
        // they hold.
        _eof_reached = true;
        // A null packet switches a decoder to draining: it returns its delayed frames and accepts
        // no further input until it is flushed.
        avcodec_send_packet(_v_dec_ctx.get(), nullptr);
        if (_a_dec_ctx)
            avcodec_send_packet(_a_dec_ctx.get(), nullptr);
        return;
    }
    // rewind_file does nothing until this has been set.
    if (!_first_ts)
        _first_ts = packet->dts;
    if (packet->stream_index == _v_index)
        avcodec_send_packet(_v_dec_ctx.get(), packet.get());
    else if (packet->stream_index == _a_index)
        avcodec_send_packet(_a_dec_ctx.get(), packet.get());
}

// Takes out all frames that are ready, which leaves the decoders able to accept the next packet.
// Each frame is converted for every announced stream, so a request for one name also fills the
// queues of the others.
void FramesProvider::get_frames_from_decoder() {
    while (avcodec_receive_frame(_v_dec_ctx.get(), _frame.get()) == 0) {
        utility::logger::log(log_frameprovider, VERBOSE, "Decoded frame pix_fmt: ", pix_name(_frame->format), ", ",
                             _frame->width, "x", _frame->height);
        convert_picture(_frame.get());
        av_frame_unref(_frame.get());
    }
    if (!_a_dec_ctx)
        return;
    while (avcodec_receive_frame(_a_dec_ctx.get(), _frame.get()) == 0) {
        for (auto& [name, storage] : _audio)
            resample_audio_frame(name, storage, _frame.get());
        av_frame_unref(_frame.get());
    }
}

// Sends a picture to all video storages. CUDA surfaces are first copied to system memory when
// _pass_frames is set, once per picture rather than once per stream; other pictures go to the
// scaler as they are.
void FramesProvider::convert_picture(const AVFrame* picture) {
    if (!_pass_frames || picture->format != AV_PIX_FMT_CUDA || !picture->hw_frames_ctx) {
        for (auto& [name, storage] : _video)
            rescale_video_frame(name, storage, picture);
        return;
    }
    ffmpeg::FramePtr sw(av_frame_alloc());
    if (!sw) {
        utility::logger::log(log_frameprovider, WARNING, "Can not allocate convert frame");
        throw std::bad_alloc();
    }
    auto const* frames = reinterpret_cast<AVHWFramesContext const*>(picture->hw_frames_ctx->data);
    // av_frame_get_buffer sizes its planes from format, width and height, so these three must be
    // filled in before it is called.
    sw->format = frames->sw_format;
    sw->width = frames->width;
    sw->height = frames->height;
    if (int const e = av_frame_get_buffer(sw.get(), 0); e < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Error in av_frame_get_buffer: ", ffmpeg::Error(e).text());
        fail("av_frame_get_buffer error");
    }
    if (int const e = av_hwframe_transfer_data(sw.get(), picture, 0); e < 0) {
        utility::logger::log(log_frameprovider, WARNING,
                             "Error transferring the data to system memory: ", ffmpeg::Error(e).text());
        fail("av_hwframe_transfer_data error");
    }
    utility::logger::log(log_frameprovider, VERBOSE, "Transfer frame pix_fmt: ", pix_name(sw->format), ", ", sw->width,
                         "x", sw->height);
    for (auto& [name, storage] : _video)
        rescale_video_frame(name, storage, sw.get());
}

void FramesProvider::rescale_video_frame(const std::string& name, VideoStorage& storage, const AVFrame* frame) {
    auto const& v = *video_info(name);
    utility::logger::log(log_frameprovider, VERBOSE, "rescale_video_frame to: ", v._width, "x", v._height, " [",
                         pix_name(v._pix_fmt), "], size: ", v._out_frame_size);
    // The scaler follows the picture as it is: a size or format change inside the file
    // must not be read with another picture's geometry.
    auto const fmt = static_cast<AVPixelFormat>(frame->format);
    SwsContext* sws = nullptr;
    // sws_getCachedContext returns the old context if the geometry and formats still match, and
    // otherwise frees it and builds a new one. That is why ownership is released to it and the
    // result stored again. An unsupported input format skips this call, leaving the stored scaler
    // in place until the reset below.
    if (sws_isSupportedInput(fmt))
        sws = sws_getCachedContext(storage._sws_ctx.release(), frame->width, frame->height, fmt,
                                   static_cast<int>(v._width), static_cast<int>(v._height), v._pix_fmt, SWS_BICUBIC,
                                   nullptr, nullptr, nullptr);
    storage._sws_ctx.reset(sws);
    if (!sws) {
        utility::logger::log(log_frameprovider, WARNING, "No conversion from ", frame->width, "x", frame->height, " [",
                             pix_name(fmt), "] for ", name, ", picture dropped");
        return;
    }
    Buffer block(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(v._out_frame_size))));
    if (!block)
        throw std::bad_alloc();
    uint8_t* planes[4];
    int lines[4];
    // Points planes and lines into the single block, tightly packed, so the scaler writes straight
    // into the memory that get_video_frame later hands out.
    av_image_fill_arrays(planes, lines, block.get(), v._pix_fmt, static_cast<int>(v._width),
                         static_cast<int>(v._height), 1);
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, lines);
    storage._videoframes.push_back(std::move(block));
}

// Converts one decoded frame to the announced rate, layout and sample format and appends it to the
// stream's FIFO. The scratch buffer is kept between calls and replaced only when a larger one is
// needed.
void FramesProvider::resample_audio_frame(const std::string& name, AudioStorage& storage, const AVFrame* frame) {
    auto const& a = *audio_info(name);
    int const channels = static_cast<int>(a._channels);
    int const in_rate = _a_dec_ctx->sample_rate;
    SwrContext* swr = storage._swr_ctx.get();
    // Upper bound for the output, counting input samples the resampler still holds. For 1024
    // samples from 44100 to 48000 Hz with no delay, 1114.56 is rounded up to 1115.
    auto const out_count = static_cast<int>(
        av_rescale_rnd(swr_get_delay(swr, in_rate) + frame->nb_samples, a._sample_rate, in_rate, AV_ROUND_UP));
    if (out_count > storage._max_nb_samples) {
        storage._planes.assign(static_cast<size_t>(channels), nullptr);
        storage._samples.reset();
        if (av_samples_alloc(storage._planes.data(), nullptr, channels, out_count, a._sample_fmt, 1) < 0)
            throw std::bad_alloc();
        // av_samples_alloc makes one block for all channels, starting at the first plane, so
        // owning that pointer owns them all.
        storage._samples.reset(storage._planes[0]);
        storage._max_nb_samples = out_count;
    }
    // The count returned may be below out_count, and just that many samples are written on. A
    // negative result drops this frame's sound and decoding continues.
    int const converted = swr_convert(swr, storage._planes.data(), out_count,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        utility::logger::log(log_frameprovider, WARNING, "Could not resample audio for ", name, ": ",
                             ffmpeg::Error(converted).text());
        return;
    }
    if (av_audio_fifo_write(storage._audiosamples.get(), reinterpret_cast<void**>(storage._planes.data()), converted) <
        converted)
        throw std::bad_alloc();
}

// Returns to the start of the file and makes the decoders usable again. If no packet was ever
// read, the end flag stays set, and decode_until then gives up instead of looping.
void FramesProvider::rewind_file() {
    if (!_first_ts)
        return;
    if (av_seek_frame(_fmt_ctx.get(), 0, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME) < 0)
        utility::logger::log(log_frameprovider, WARNING, "Can't seek file ", _uri);
    // Flushing discards frames from before the seek and also ends the draining state begun at the
    // end of the file; without it the decoders would refuse new packets.
    avcodec_flush_buffers(_v_dec_ctx.get());
    if (_a_dec_ctx)
        avcodec_flush_buffers(_a_dec_ctx.get());
    _eof_reached = false;
}

// Empties the converted pictures and samples of all streams and starts the file over. The
// announced streams and their converters remain, so the formats need not be set again.
void FramesProvider::reset_input() {
    utility::logger::log(log_frameprovider, NOTICE, "Resetting blackout input data");
    for (auto& [name, storage] : _video)
        storage._videoframes.clear();
    for (auto& [name, storage] : _audio)
        av_audio_fifo_reset(storage._audiosamples.get());
    rewind_file();
}

}  // namespace zq::korvalis::tessaline
