#pragma once

// Helpers of the video codec tests: generated media read into packet messages, raw
// pictures, typed views of what a filter emitted, and an HTTP endpoint that hands every
// request to one module.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "filter_harness.hpp"
#include "inputs_helpers.hpp"
#include "tessaline/avmediapkt.hpp"
#include "utility/http/server.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streamfactory.hpp"

namespace tessaline_test {

// Runs a shell command and returns its standard output; throws when it fails. A command
// run while the event loop runs may have its exit status taken by the loop's child
// reaper, so its status is then not looked at.
inline std::string run_command(std::string const& command, bool check_status = true) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen " + command);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (::pclose(p) != 0 && check_status)
        throw std::runtime_error("failed: " + command);
    return out;
}

// Makes a file of the ffmpeg program's test pattern: "-f lavfi -i testsrc=..." followed
// by the given output options.
inline std::string make_testsrc(MediaDir const& dir, std::string const& name, std::string const& source,
                                std::string const& output_options) {
    std::string const path = dir.file(name);
    run_command("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + source + " " + output_options + " " +
                path);
    return path;
}

// The video stream of a media file as its description and its packets, in file order.
struct DemuxedVideo {
    boost::intrusive_ptr<cmd::VideoStreamInfo const> info;
    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> packets;
};

inline DemuxedVideo demux_video(std::string const& path, std::string const& name = "in.v.0",
                                boost::intrusive_ptr<cmd::Channel const> channel = make_channel()) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    std::unique_ptr<AVFormatContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_input>> owner(fc);
    avformat_find_stream_info(fc, nullptr);
    int const index = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        throw std::runtime_error("no video in " + path);
    AVStream const* st = fc->streams[index];
    AVCodecParameters const* par = st->codecpar;
    AVRational const fps = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
    cmd::rational_type const aspect =
        par->sample_aspect_ratio.den ? cmd::rational_type(par->sample_aspect_ratio.num, par->sample_aspect_ratio.den)
                                     : cmd::rational_type(0, 1);
    DemuxedVideo out;
    out.info = new cmd::VideoStreamInfoImpl(
        std::move(channel), name, avcodec_get_name(par->codec_id), static_cast<uint32_t>(par->bit_rate / 8),
        {st->time_base.num, st->time_base.den},
        std::string(reinterpret_cast<char const*>(par->extradata), par->extradata ? par->extradata_size : 0),
        static_cast<uint32_t>(par->width), static_cast<uint32_t>(par->height), {fps.num, fps.den}, aspect,
        static_cast<AVPixelFormat>(par->format), {}, par, nullptr);
    for (;;) {
        boost::intrusive_ptr<tl::AVMediaPkt> pkt(new tl::AVMediaPkt);
        if (av_read_frame(fc, pkt->_pkt.get()) < 0)
            break;
        if (pkt->_pkt->stream_index != index)
            continue;
        pkt->_si = out.info;
        out.packets.push_back(pkt);
    }
    return out;
}

// An FFmpeg packet over a packet message's bytes and timestamps.
class WrappedPacket {
public:
    explicit WrappedPacket(cmd::MediaPacket const& p) : _pkt(av_packet_alloc()) {
        _pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(p.data().first));
        _pkt->size = static_cast<int>(p.data().second);
        _pkt->dts = p.dts();
        _pkt->pts = p.dts() + p.pts_offset();
        _pkt->flags = p.is_keyframe() ? AV_PKT_FLAG_KEY : 0;
    }
    AVPacket* get() const { return _pkt.get(); }

private:
    tl::ffmpeg::PacketPtr _pkt;
};

// The same coded packet as a plain packet message, with another stream and timestamp.
inline boost::intrusive_ptr<cmd::MediaPacketImpl> copy_packet(tl::AVMediaPkt const& pkt,
                                                              boost::intrusive_ptr<cmd::StreamInfo const> stream,
                                                              cmd::ts_type dts) {
    auto const [data, size] = pkt.data();
    boost::intrusive_ptr<cmd::MediaPacketImpl> copy(
        new cmd::MediaPacketImpl(std::move(stream), size, dts, pkt.is_keyframe(), pkt.pts_offset()));
    std::memcpy(copy->data_storage(), data, size);
    return copy;
}

// A raw-picture description as a video decoder makes them.
inline boost::intrusive_ptr<cmd::VideoStreamInfo const> make_raw_video(
    boost::intrusive_ptr<cmd::Channel const> c, int width, int height, std::string const& name = "raw",
    cmd::timebase_type tb = {1, 25}, cmd::rational_type fps = {25, 1}, cmd::rational_type aspect = {1, 1},
    AVPixelFormat fmt = AV_PIX_FMT_YUV420P) {
    return new cmd::VideoStreamInfoImpl(std::move(c), name, "", 0, tb, "", static_cast<uint32_t>(width),
                                        static_cast<uint32_t>(height), fps, aspect, fmt, {}, nullptr, nullptr);
}

// One raw picture of the stream's format and size: every byte of row y, column x of
// plane p holds (x + 3 * y + 7 * p + seed) mod 256.
inline boost::intrusive_ptr<cmd::MediaPacketImpl> make_raw_picture(
    boost::intrusive_ptr<cmd::VideoStreamInfo const> const& s, cmd::ts_type dts, int seed = 0, long short_by = 0) {
    int const w = static_cast<int>(s->width());
    int const h = static_cast<int>(s->height());
    int const size = av_image_get_buffer_size(s->pix_fmt(), w, h, 1);
    boost::intrusive_ptr<cmd::MediaPacketImpl> pkt(
        new cmd::MediaPacketImpl(s, static_cast<size_t>(size - short_by), dts, true, 0));
    auto* base = reinterpret_cast<uint8_t*>(pkt->data_storage());
    uint8_t* planes[4];
    int linesizes[4];
    av_image_fill_arrays(planes, linesizes, base, s->pix_fmt(), w, h, 1);
    size_t const filled = static_cast<size_t>(size - short_by);
    for (int p = 0; p < 4 && planes[p]; ++p) {
        size_t const offset = static_cast<size_t>(planes[p] - base);
        size_t const end = p < 3 && planes[p + 1] ? static_cast<size_t>(planes[p + 1] - base) : size_t(size);
        for (size_t i = offset; i < end && i < filled; ++i) {
            size_t const row = (i - offset) / size_t(linesizes[p]);
            size_t const col = (i - offset) % size_t(linesizes[p]);
            base[i] = static_cast<uint8_t>(col + 3 * row + 7 * p + seed);
        }
    }
    return pkt;
}

// The emitted messages of type T, in order.
template <class T>
std::vector<boost::intrusive_ptr<T const>> only(std::vector<MessagePtr> const& messages) {
    std::vector<boost::intrusive_ptr<T const>> out;
    for (auto const& m : messages)
        if (auto const* t = dynamic_cast<T const*>(m.get()))
            out.emplace_back(t);
    return out;
}

// A short name for the kind of each emitted message, to check their order.
inline std::string kind_of(MessagePtr const& m) {
    auto const* p = m.get();
    if (dynamic_cast<cmd::Channel const*>(p))
        return "Channel";
    if (dynamic_cast<cmd::VideoStreamInfo const*>(p))
        return "Video";
    if (dynamic_cast<cmd::DataStreamInfo const*>(p))
        return "Data";
    if (dynamic_cast<cmd::TimeSync const*>(p))
        return "TimeSync";
    if (dynamic_cast<cmd::CutCue const*>(p))
        return "CutCue";
    if (dynamic_cast<cmd::MediaPacket const*>(p))
        return "Packet";
    if (dynamic_cast<cmd::MediaFrame const*>(p))
        return "Frame";
    if (dynamic_cast<cmd::EndOfStream const*>(p))
        return "EndOfStream";
    return "Other";
}

inline std::vector<std::string> kinds(std::vector<MessagePtr> const& messages) {
    std::vector<std::string> out;
    for (auto const& m : messages)
        out.push_back(kind_of(m));
    return out;
}

// Waits until n messages of the kind have been emitted; false when the deadline passes.
inline bool wait_for_kind(Emitted& emitted, std::string const& kind, size_t n = 1) {
    return eventually([&] {
        auto const all = kinds(emitted.messages());
        return static_cast<size_t>(std::count(all.begin(), all.end(), kind)) >= n;
    });
}

// Decodes coded packets of a description with FFmpeg, draining the decoder at the end.
inline std::vector<tl::ffmpeg::FramePtr> decode_all(
    cmd::StreamInfo const& stream, std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> const& packets) {
    AVCodec const* codec = avcodec_find_decoder(stream.av_params()->codec_id);
    std::unique_ptr<AVCodecContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_avcodeccontext>> ctx(
        avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), stream.av_params());
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        throw std::runtime_error("cannot open decoder");
    std::vector<tl::ffmpeg::FramePtr> frames;
    auto receive = [&] {
        for (;;) {
            tl::ffmpeg::FramePtr frame(av_frame_alloc());
            if (avcodec_receive_frame(ctx.get(), frame.get()) < 0)
                return;
            frames.push_back(std::move(frame));
        }
    };
    for (auto const& p : packets) {
        WrappedPacket pkt(*p);
        avcodec_send_packet(ctx.get(), pkt.get());
        receive();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    return frames;
}

// An HTTP endpoint on 127.0.0.1 whose every request goes to one module's on_http, as the
// graph monitor hands a module its requests.
class ModuleEndpoint {
public:
    explicit ModuleEndpoint(boost::shared_ptr<tl::FilterBase> module) {
        _factory = boost::make_shared<Factory>();
        _factory->module = std::move(module);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _factory->run(utility::SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin), 16);
        socklen_t len = sizeof sin;
        if (::getsockname(_factory->fileno(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            throw std::runtime_error("getsockname");
        _port = ntohs(sin.sin_port);
    }
    ~ModuleEndpoint() { _factory->kill(); }
    ModuleEndpoint(ModuleEndpoint const&) = delete;
    ModuleEndpoint& operator=(ModuleEndpoint const&) = delete;

    // The whole answer (status line, headers, body) curl receives for the request, while
    // the event loop runs on this thread.
    std::string request(std::string const& method, std::string const& path) {
        std::string out;
        std::atomic<bool> done{false};
        std::thread client([&] {
            std::string const body = method == "POST" ? " --data ''" : "";
            out = run_command(
                "curl -sS -i --max-time 5 -X " + method + body + " http://127.0.0.1:" + std::to_string(_port) + path,
                false);
            done = true;
        });
        run_loop_until([&] { return done.load(); });
        client.join();
        return out;
    }

private:
    class ModuleServer : public utility::http::Server {
    public:
        boost::shared_ptr<tl::FilterBase> module;

    protected:
        void on_request_end() override {
            module->on_http(boost::static_pointer_cast<utility::http::Server>(shared_from_this()));
        }
    };

    struct Factory : utility::StreamFactory {
        boost::shared_ptr<tl::FilterBase> module;
        utility::Protocol::sptr create(sockaddr*, size_t) override {
            auto server = boost::make_shared<ModuleServer>();
            server->module = module;
            return server;
        }
    };

    boost::shared_ptr<Factory> _factory;
    uint16_t _port = 0;
};

}  // namespace tessaline_test
