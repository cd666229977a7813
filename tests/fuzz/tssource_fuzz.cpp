// Outside MPEG-TS bytes on the path a live source's bytes take: FFmpeg's demuxer, the
// stream descriptions made of what it finds, TSNormalizer, the decoders and
// AudioResampler. Nothing that the bytes say may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "tessaline/audioresampler.hpp"
#include "tessaline/avaudiodecoder.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/avvideodecoder.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/streamfields.hpp"
#include "tessaline/tsnormalizer.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tl = zq::korvalis::tessaline;
namespace cmd = tl::command;
namespace sf = tl::streamfields;

namespace {

// The read cursor over the input FFmpeg pulls from; the bytes stay the fuzzer's and are not
// copied. at never passes size, so size - at cannot wrap round.
struct Input {
    uint8_t const* data;
    size_t size;
    size_t at = 0;
};

// FFmpeg's read callback, called whenever its buffer runs dry. With 5000 bytes of input and n at
// 4096, the calls give 4096, then 904, then AVERROR_EOF.
int read_input(void* opaque, uint8_t* buf, int n) {
    auto* in = static_cast<Input*>(opaque);
    size_t const left = in->size - in->at;
    // The end must be told by this code, as a count of 0 is not an end of file to FFmpeg.
    if (left == 0)
        return AVERROR_EOF;
    size_t const k = std::min(left, static_cast<size_t>(n));
    std::memcpy(buf, in->data + in->at, k);
    in->at += k;
    return static_cast<int>(k);
}

// The description a demuxing source makes of what FFmpeg found, as it fills it.
boost::intrusive_ptr<cmd::StreamInfo const> describe(boost::intrusive_ptr<cmd::Channel const> const& ch,
                                                     AVStream const* st) {
    AVCodecParameters const* p = st->codecpar;
    AVCodec const* decoder = avcodec_find_decoder(p->codec_id);
    // A null description keeps the stream's place in the caller's list, and its packets are
    // dropped there.
    if (!decoder)
        return {};
    // avcodec_free_context wants the address of the pointer, hence the lambda; the context is
    // freed on every way out below.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(decoder),
                                                                   [](AVCodecContext* c) { avcodec_free_context(&c); });
    // The descriptions below read sizes and formats from this context, so it is filled from the
    // stream's parameters and opened first.
    if (!ctx || avcodec_parameters_to_context(ctx.get(), p) < 0 || avcodec_open2(ctx.get(), decoder, nullptr) < 0)
        return {};
    // The index keeps names apart within one input: a type without a letter at index 3 becomes
    // "x3".
    std::string const name =
        std::string(sf::type_letter(p->codec_type) ? sf::type_letter(p->codec_type) : "x") + std::to_string(st->index);
    auto const tb = sf::rational_of(st->time_base);
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (ctx->width == 0 || ctx->height == 0)
            return {};
        // A stream whose average rate is not positive is described as 25 pictures a second.
        cmd::rational_type const fps = sf::rational_of(st->avg_frame_rate).numerator() > 0
                                           ? sf::rational_of(st->avg_frame_rate)
                                           : cmd::rational_type(25, 1);
        return new cmd::VideoStreamInfoImpl(ch, name, decoder->name, 0, tb, sf::extradata_of(ctx.get()),
                                            static_cast<uint32_t>(ctx->width), static_cast<uint32_t>(ctx->height), fps,
                                            sf::aspect_of(ctx->sample_aspect_ratio), ctx->pix_fmt, {}, p, nullptr);
    }
    if (p->codec_type == AVMEDIA_TYPE_AUDIO)
        return new cmd::AudioStreamInfoImpl(ch, name, decoder->name, 0, tb, sf::extradata_of(ctx.get()),
                                            static_cast<uint32_t>(ctx->sample_rate), sf::layout_of(ctx.get()),
                                            ctx->sample_fmt, {}, p);
    return {};
}

// Messages leave one filter straight into the next, on this thread.
void chain(tl::Filter& from, tl::Filter& to) {
    // The lambda holds to by reference, so to must live as long as from can still send.
    from.get_signal()->connect([&to](tl::MessageBase const* m) { m->pass_to(&to); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    utility::logger::reopen("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Input in{data, size};
    constexpr int buffer_size = 4096;
    // The buffer must come from av_malloc, because FFmpeg may free it and put another in its
    // place.
    auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
    AVIOContext* io = avio_alloc_context(buffer, buffer_size, 0, &in, read_input, nullptr, nullptr);
    AVFormatContext* fmt = avformat_alloc_context();
    fmt->pb = io;
    // These bound the probing of each input to 64 KiB and one second (the duration is in
    // microseconds).
    fmt->probesize = 1 << 16;
    fmt->max_analyze_duration = 1000000;
    AVInputFormat const* mpegts = av_find_input_format("mpegts");
    // A failed open frees fmt and sets it to null, so the stream search must not run after it; the
    // close below accepts null.
    if (avformat_open_input(&fmt, nullptr, mpegts, nullptr) == 0 && avformat_find_stream_info(fmt, nullptr) >= 0) {
        boost::intrusive_ptr<cmd::Channel const> const channel(new cmd::ChannelImpl("fuzz"));
        auto norm = boost::make_shared<tl::TSNormalizer>(1000, true, false);
        auto adec = boost::make_shared<tl::AVAudioDecoder>(1000);
        auto vdec = boost::make_shared<tl::AVVideoDecoder>(false, 1000, "", true, "", false, true);
        // One thread: a decoder's thread pool, made anew for every input, would cost more
        // than the input's decoding.
        vdec->set_option("threads", "1");
        auto resample = boost::make_shared<tl::AudioResampler>();
        resample->set_option("samplerate", "48000");
        resample->set_option("sampleformat", "fltp");
        chain(*norm, *adec);
        chain(*norm, *vdec);
        chain(*adec, *resample);
        std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> streams;
        // The channel goes in first, then the stream descriptions, then the packets that refer to
        // them.
        channel->pass_to(norm.get());
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            streams.push_back(describe(channel, fmt->streams[i]));
            if (streams.back())
                streams.back()->pass_to(norm.get());
        }
        // The cap bounds the time one input can take, however many packets it holds.
        for (int n = 0; n < 2000; ++n) {
            boost::intrusive_ptr<tl::AVMediaPkt> pkt(new tl::AVMediaPkt);
            if (av_read_frame(fmt, pkt->_pkt.get()) < 0)
                break;
            // The transport-stream demuxer can add streams while reading, so an index may lie past
            // the list made before the loop.
            auto const index = static_cast<size_t>(pkt->_pkt->stream_index);
            if (index >= streams.size() || !streams[index])
                continue;
            pkt->_si = streams[index];
            pkt->pass_to(norm.get());
        }
        // Each described stream is ended, whether the loop stopped at the input's end or at the
        // cap.
        for (auto const& s : streams)
            if (s)
                boost::intrusive_ptr<cmd::EndOfStream const>(new cmd::EndOfStream(s.get()))->pass_to(norm.get());
    }
    // The format context goes before io, which it still points to; closing it leaves a caller's
    // own io alone.
    avformat_close_input(&fmt);
    // Free io->buffer rather than buffer, which may be stale by now; avio_context_free does not
    // free it.
    if (io)
        av_freep(&io->buffer);
    avio_context_free(&io);
    return 0;
}
