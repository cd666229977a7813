#pragma once

// Raw yuv420p pictures as reference packets and as decoded frames, and an FFmpeg
// encoder that turns the same pictures into coded packets, for the metric tests.

#include <cstring>
#include <functional>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "filter_harness.hpp"
#include "tessaline/ffmpeg.hpp"

namespace tessaline_test {

constexpr int pic_w = 32;
constexpr int pic_h = 32;

// Sample value of picture n at plane p, column x, row y.
using Painter = std::function<uint8_t(int n, int p, int x, int y)>;

inline boost::intrusive_ptr<cmd::VideoStreamInfo const> make_picture_stream(boost::intrusive_ptr<cmd::Channel const> c,
                                                                            std::string const& codec,
                                                                            std::string const& name = "pic") {
    return new cmd::VideoStreamInfoImpl(std::move(c), name, codec, 0, {1, 25}, "", pic_w, pic_h, {25, 1}, {1, 1},
                                        AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
}

inline tl::ffmpeg::FramePtr make_frame(int n, Painter const& paint) {
    tl::ffmpeg::FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = pic_w;
    f->height = pic_h;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        throw std::runtime_error("av_frame_get_buffer");
    for (int p = 0; p < 3; ++p) {
        int const w = p ? pic_w / 2 : pic_w;
        int const h = p ? pic_h / 2 : pic_h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f->data[p][y * f->linesize[p] + x] = paint(n, p, x, y);
    }
    f->pts = n;
    return f;
}

// The picture as a raw packet of the stream, rows packed.
inline boost::intrusive_ptr<cmd::MediaPacketImpl> make_picture_packet(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                                      int n, Painter const& paint) {
    auto f = make_frame(n, paint);
    int const size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, pic_w, pic_h, 1);
    boost::intrusive_ptr<cmd::MediaPacketImpl> pkt(new cmd::MediaPacketImpl(std::move(s), size, n, true, 0));
    av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(pkt->data_storage()), size, f->data, f->linesize,
                            AV_PIX_FMT_YUV420P, pic_w, pic_h, 1);
    return pkt;
}

// An FFmpeg encoder of pic_w x pic_h yuv420p pictures and the coded stream it makes.
class PictureEncoder {
public:
    explicit PictureEncoder(char const* encoder, boost::intrusive_ptr<cmd::Channel const> channel) {
        static tl::ffmpeg::Init init;
        auto const* codec = avcodec_find_encoder_by_name(encoder);
        _ctx.reset(avcodec_alloc_context3(codec));
        _ctx->width = pic_w;
        _ctx->height = pic_h;
        _ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        _ctx->time_base = {1, 25};
        _ctx->gop_size = 5;
        _ctx->max_b_frames = 0;
        if (avcodec_open2(_ctx.get(), codec, nullptr) < 0)
            throw std::runtime_error("avcodec_open2");
        std::unique_ptr<AVCodecParameters, tl::ffmpeg::CodecParametersDeleter> params(avcodec_parameters_alloc());
        avcodec_parameters_from_context(params.get(), _ctx.get());
        stream = new cmd::VideoStreamInfoImpl(std::move(channel), "coded", encoder, 0, {1, 25}, "", pic_w, pic_h,
                                              {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, params.get(), nullptr);
    }

    // Pictures 0..count-1 as coded packets of the stream.
    std::vector<boost::intrusive_ptr<cmd::MediaPacketImpl>> encode(int count, Painter const& paint) {
        std::vector<boost::intrusive_ptr<cmd::MediaPacketImpl>> out;
        tl::ffmpeg::PacketPtr pkt(av_packet_alloc());
        auto drain = [&] {
            while (avcodec_receive_packet(_ctx.get(), pkt.get()) == 0) {
                boost::intrusive_ptr<cmd::MediaPacketImpl> m(new cmd::MediaPacketImpl(
                    stream, pkt->size, pkt->dts, pkt->flags & AV_PKT_FLAG_KEY, pkt->pts - pkt->dts));
                std::memcpy(m->data_storage(), pkt->data, pkt->size);
                out.push_back(m);
                av_packet_unref(pkt.get());
            }
        };
        for (int n = 0; n < count; ++n) {
            auto f = make_frame(n, paint);
            avcodec_send_frame(_ctx.get(), f.get());
            drain();
        }
        avcodec_send_frame(_ctx.get(), nullptr);
        drain();
        return out;
    }

    boost::intrusive_ptr<cmd::VideoStreamInfo const> stream;

private:
    std::unique_ptr<AVCodecContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_avcodeccontext>> _ctx;
};

inline uint8_t moving_picture(int n, int p, int x, int y) {
    return p ? static_cast<uint8_t>(128 + (x - y) * 3) : static_cast<uint8_t>((x * 7 + y * 5 + n * 9) % 256);
}

}  // namespace tessaline_test
