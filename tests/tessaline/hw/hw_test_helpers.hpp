#pragma once

// Helpers of the hardware video tests: coded video made by the ffmpeg program, raw planar
// pictures, and what FFmpeg's own decoder makes of coded packets.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <mfxvideo.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "codec_test_helpers.hpp"
#include "scratchdir.hpp"

namespace tessaline_test::hw_helpers {

// Video of the test pattern in MPEG-TS: size "WxH", pictures at rate, codec and its
// options ("-c:v libx264 -g 5 -bf 0").
inline codec_helpers::Demuxed coded_video(ScratchDir const& dir, std::string const& size, int pictures,
                                          std::string const& codec = "-c:v libx264 -g 5 -bf 0",
                                          std::string const& rate = "25") {
    auto const path = dir / ("video-" + size + "-" + std::to_string(pictures) + ".ts");
    EXPECT_TRUE(codec_helpers::make_media(path, "-f lavfi -i testsrc=size=" + size + ":rate=" + rate + " -frames:v " +
                                                    std::to_string(pictures) + " -pix_fmt yuv420p " + codec +
                                                    " -f mpegts"));
    return codec_helpers::demux(path);
}

// The packets of the first video stream, with that stream.
struct VideoPackets {
    boost::intrusive_ptr<cmd::VideoStreamInfo const> stream;
    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> packets;
};

inline VideoPackets video_of(codec_helpers::Demuxed const& d) {
    VideoPackets v;
    v.stream = d.first<cmd::VideoStreamInfo>();
    v.packets = d.packets_of(v.stream.get());
    return v;
}

inline size_t planar_size(size_t w, size_t h) {
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// Planar 4:2:0 pictures: what FFmpeg's decoder makes of the packets, packed at alignment 1.
inline std::vector<std::vector<uint8_t>> ffmpeg_pictures(AVCodecID codec,
                                                         std::vector<std::vector<uint8_t>> const& packets,
                                                         std::pair<char const*, size_t> extradata = {nullptr, 0}) {
    std::vector<std::vector<uint8_t>> out;
    AVCodecContext* c = avcodec_alloc_context3(avcodec_find_decoder(codec));
    if (extradata.second) {
        c->extradata = static_cast<uint8_t*>(av_mallocz(extradata.second + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(c->extradata, extradata.first, extradata.second);
        c->extradata_size = static_cast<int>(extradata.second);
    }
    c->thread_count = 1;
    avcodec_open2(c, avcodec_find_decoder(codec), nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            int const size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
            std::vector<uint8_t> picture(static_cast<size_t>(size));
            av_image_copy_to_buffer(picture.data(), size, f->data, f->linesize, static_cast<AVPixelFormat>(f->format),
                                    f->width, f->height, 1);
            out.push_back(std::move(picture));
        }
    };
    for (auto const& bytes : packets) {
        av_new_packet(pkt, static_cast<int>(bytes.size()));
        std::memcpy(pkt->data, bytes.data(), bytes.size());
        avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
        receive();
    }
    avcodec_send_packet(c, nullptr);
    receive();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

inline std::vector<uint8_t> bytes_of(cmd::MediaPacket const& p) {
    auto const [data, size] = p.data();
    return {reinterpret_cast<uint8_t const*>(data), reinterpret_cast<uint8_t const*>(data) + size};
}

// True when Annex-B bytes hold an IDR slice.
inline bool has_idr(std::vector<uint8_t> const& b) {
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5)
            return true;
    return false;
}

// A raw planar 4:2:0 picture of a gradient that moves with n.
inline boost::intrusive_ptr<cmd::MediaPacketImpl> raw_picture(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                              cmd::ts_type dts, int n) {
    auto const* v = dynamic_cast<cmd::VideoStreamInfo const*>(s.get());
    size_t const w = v->width();
    size_t const h = v->height();
    boost::intrusive_ptr<cmd::MediaPacketImpl> p(new cmd::MediaPacketImpl(s, planar_size(w, h), dts, true, 0));
    auto* d = reinterpret_cast<uint8_t*>(p->data_storage());
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            d[y * w + x] = static_cast<uint8_t>(x + y + 4 * n);
    std::memset(d + w * h, 128, planar_size(w, h) - w * h);
    return p;
}

// A raw video description of the engine's decoders.
inline boost::intrusive_ptr<cmd::VideoStreamInfo const> raw_video(unsigned w, unsigned h,
                                                                  cmd::rational_type fps = {25, 1},
                                                                  cmd::timebase_type tb = {1, 90000},
                                                                  std::string const& name = "video") {
    return new cmd::VideoStreamInfoImpl(make_channel(), name, "", 0, tb, "", w, h, fps, {1, 1}, AV_PIX_FMT_YUV420P, {},
                                        nullptr, nullptr);
}

// A request for frames of a FourCC, size and memory type, its crop the whole size.
inline mfxFrameAllocRequest frame_request(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU16 frames, mfxU16 type) {
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourcc;
    r.Info.Width = w;
    r.Info.Height = h;
    r.Info.CropW = w;
    r.Info.CropH = h;
    r.NumFrameMin = frames;
    r.NumFrameSuggested = frames;
    r.Type = type;
    return r;
}

}  // namespace tessaline_test::hw_helpers
