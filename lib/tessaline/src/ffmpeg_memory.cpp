// The deleters that free FFmpeg's objects, for the unique pointers that own them.
#include "tessaline/ffmpeg.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq::korvalis::tessaline::ffmpeg {

// Frees FFmpeg objects for the smart pointers that own them, and makes silence buffers, stream
// pointers and codec walks. Many FFmpeg free functions take the address of a pointer and set it to
// null; the deleters pass the address of their own parameter, so the owner's copy is untouched and
// must not be used afterwards.
void free_input(AVFormatContext* c) {
    avformat_close_input(&c);
}

// Frees the context without closing an input or its I/O, unlike free_input.
void free_avformatcontext(AVFormatContext* c) {
    avformat_free_context(c);
}

void free_avcodeccontext(AVCodecContext* c) {
    avcodec_free_context(&c);
}

void free_avcodecparameters(AVCodecParameters* p) {
    avcodec_parameters_free(&p);
}

void free_avdictionary(AVDictionary* d) {
    av_dict_free(&d);
}

void free_avframe(AVFrame* f) {
    av_frame_free(&f);
}

void free_avpacket(AVPacket* p) {
    av_packet_free(&p);
}

void free_avbufferref(AVBufferRef* b) {
    av_buffer_unref(&b);
}

void free_swscontext(SwsContext* c) {
    sws_freeContext(c);
}

void free_swrcontext(SwrContext* c) {
    swr_free(&c);
}

// The buffer is separate memory that freeing the context would leak. It is taken from the context
// because FFmpeg may have replaced the one first given.
void free_aviocontext(AVIOContext* c) {
    if (c) {
        av_freep(&c->buffer);
        av_freep(&c);
    }
}

void free_avbsfcontext(AVBSFContext* c) {
    av_bsf_free(&c);
}

void free_avaudiofifo(AVAudioFifo* f) {
    if (f)
        av_audio_fifo_free(f);
}

// The caller owns the buffer and must release it with av_free. 1024 samples of 16-bit stereo take
// 1024 * 2 * 2 = 4096 bytes.
std::pair<uint8_t*, size_t> get_silence(int nb_samples, int nb_channels, AVSampleFormat sample_fmt) {
    int size = av_samples_get_buffer_size(nullptr, nb_channels, nb_samples, sample_fmt, 1);
    if (size <= 0)
        throw std::invalid_argument("get_silence: no buffer size for " + std::to_string(nb_samples) + " samples of " +
                                    std::to_string(nb_channels) + " channels (" + Error(size).text() + ")");
    auto* buf = static_cast<uint8_t*>(av_malloc(size));
    if (!buf)
        throw std::bad_alloc();
    // Planar formats have one plane per channel, more than AV_NUM_DATA_POINTERS allows.
    std::vector<uint8_t*> planes(nb_channels);
    // Alignment 1 means no padding and must equal the one used for the size above, or the planes
    // could run past the buffer.
    av_samples_fill_arrays(planes.data(), nullptr, buf, nb_channels, nb_samples, sample_fmt, 1);
    av_samples_set_silence(planes.data(), 0, nb_samples, nb_channels, sample_fmt);
    return {buf, static_cast<size_t>(size)};
}

// The result points at the stream but shares ownership of the context, which therefore lives as
// long as the stream pointer. n must be a valid stream index.
boost::shared_ptr<AVStream> make_avstream_ptr(boost::shared_ptr<AVFormatContext> const& c, int n) {
    return boost::shared_ptr<AVStream>(c, c->streams[n]);
}

// Start with *iter null; calling again with the same iter gives the next codec of that id, and
// null ends the walk.
AVCodec const* next_codec_for_id(AVCodecID id, void** iter) {
    while (AVCodec const* codec = av_codec_iterate(iter))
        if (codec->id == id)
            return codec;
    return nullptr;
}

}  // namespace zq::korvalis::tessaline::ffmpeg
