#pragma once

// Helpers of the media-dump and file-output tests: a scratch directory, media made by
// the ffmpeg program and demuxed into engine messages, and records as bytes.

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/pbwriter.hpp"

namespace tessaline_test {

namespace fs = std::filesystem;

// Drops a reference and waits until the filter is gone, its threads joined. A worker that
// held the last reference hands the destruction to the event loop, which this runs.
template <class F>
void destroy(boost::shared_ptr<F>& f) {
    boost::weak_ptr<F> weak = f;
    f.reset();
    EXPECT_TRUE(run_loop_until([&] { return weak.expired(); }));
}

// A FilterHarness whose filter is gone before what it emitted into: no thread of the
// filter outlives the test.
template <class F>
class Harness : public FilterHarness<F> {
public:
    using FilterHarness<F>::FilterHarness;
    ~Harness() { destroy(this->filter); }
};

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Makes `path` with the ffmpeg program from lavfi sources; `args` are the inputs and
// the encoding options.
inline void make_media(std::string const& path, std::string const& args) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("ffmpeg failed: " + cmd);
}

// Two seconds of 25 fps H.264 with a key frame every 10 frames, and AAC stereo.
inline std::string const av_args =
    "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
    "-c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p -c:a aac -ac 2 -f mpegts";

// What a file holds, as engine messages: its streams (named "v0", "a1", ... by kind and
// index) and its packets in file order, each wrapping FFmpeg's packet.
struct DumpSource {
    boost::intrusive_ptr<cmd::Channel const> channel;
    std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> streams;
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets;

    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets_of(std::string const& name) const {
        std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> out;
        for (auto const& p : packets)
            if (p->stream()->name() == name)
                out.push_back(p);
        return out;
    }
};

inline boost::intrusive_ptr<cmd::StreamInfo const> describe_dumped(boost::intrusive_ptr<cmd::Channel const> const& c,
                                                                   AVStream const* st) {
    AVCodecParameters const* par = st->codecpar;
    cmd::timebase_type tb(st->time_base.num, st->time_base.den);
    std::string codec = avcodec_get_name(par->codec_id);
    std::string extradata(reinterpret_cast<char const*>(par->extradata), par->extradata ? par->extradata_size : 0);
    auto metadata = metadata_of(st->metadata);
    auto brate = static_cast<uint32_t>(par->bit_rate / 8);
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            AVRational fps = st->avg_frame_rate.num ? st->avg_frame_rate : AVRational{25, 1};
            return new cmd::VideoStreamInfoImpl(c, "v" + std::to_string(st->index), codec, brate, tb, extradata,
                                                par->width, par->height, {fps.num, fps.den}, {16, 9},
                                                static_cast<AVPixelFormat>(par->format), metadata, par, nullptr);
        }
        case AVMEDIA_TYPE_AUDIO:
            return new cmd::AudioStreamInfoImpl(c, "a" + std::to_string(st->index), codec, brate, tb, extradata,
                                                par->sample_rate, cmd::AudioLayout(par->ch_layout.u.mask),
                                                static_cast<AVSampleFormat>(par->format), metadata, par);
        case AVMEDIA_TYPE_SUBTITLE:
            return new cmd::SubtitleStreamInfoImpl(c, "s" + std::to_string(st->index), codec, brate, tb, par->width,
                                                   par->height, extradata, "", metadata, par);
        default:
            return new cmd::DataStreamInfoImpl(c, "d" + std::to_string(st->index), codec, brate, tb, extradata,
                                               metadata, par);
    }
}

inline DumpSource dump_source(std::string const& path, std::string const& channel = "ch") {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    std::unique_ptr<AVFormatContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_input>> ctx(raw);
    avformat_find_stream_info(ctx.get(), nullptr);
    DumpSource d;
    d.channel = make_channel(channel, 0, {1, 90000});
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        d.streams.push_back(describe_dumped(d.channel, ctx->streams[i]));
    for (;;) {
        boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
        if (av_read_frame(ctx.get(), p->_pkt.get()) < 0)
            break;
        p->_si = d.streams.at(p->_pkt->stream_index);
        d.packets.push_back(p);
    }
    return d;
}

// A slice of the given packets; its time is made up.
inline boost::intrusive_ptr<cmd::GopSlice> make_slice(std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets,
                                                      boost::rational<long> ts = {1},
                                                      boost::rational<long> duration = {2, 5}) {
    boost::intrusive_ptr<cmd::GopSlice> g(new cmd::GopSlice);
    g->_packets = std::move(packets);
    g->_ts = ts;
    g->_duration = duration;
    return g;
}

// The standard output of a shell command.
inline std::string command_output(std::string const& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("popen failed: " + cmd);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;)
        out.append(buf, n);
    return out;
}

// One stream of a file as ffprobe reads it.
struct Probed {
    std::string codec;
    std::string id;
    int packets;

    bool operator==(Probed const&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, Probed const& p) {
    return os << p.codec << "," << p.id << "," << p.packets;
}

inline std::vector<Probed> probe(std::string const& path) {
    std::istringstream lines(command_output(
        "ffprobe -v error -count_packets -show_entries stream=codec_name,id,nb_read_packets -of csv=p=0 '" + path +
        "'"));
    std::vector<Probed> out;
    // A program lists its streams again after a blank line.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::istringstream fields(line);
        Probed p;
        std::string packets;
        std::getline(fields, p.codec, ',');
        std::getline(fields, p.id, ',');
        std::getline(fields, packets, ',');
        // A stream that no packet reached counts none.
        p.packets = packets == "N/A" ? 0 : std::stoi(packets);
        out.push_back(p);
    }
    return out;
}

inline std::string bytes_of(MessagePtr const& m) {
    auto const* d = dynamic_cast<cmd::DumbData const*>(m.get());
    if (!d)
        return {};
    auto [data, size] = d->data();
    return std::string(data, size);
}

// The bytes of every DumbData among the messages, in order.
inline std::string bytes_of(std::vector<MessagePtr> const& msgs) {
    std::string out;
    for (auto const& m : msgs)
        out += bytes_of(m);
    return out;
}

inline std::string record(mediaproto::Msg const& msg) {
    return bytes_of(MessagePtr(tl::serialize(msg)));
}

// Record makers for hand-built dumps.
inline mediaproto::Msg start_msg(std::string const& channel, uint64_t start_ts = 0, uint32_t tb_num = 1,
                                 uint32_t tb_den = 90000) {
    mediaproto::Msg m;
    m.set_type(mediaproto::Msg::Start);
    auto* s = m.mutable_start();
    s->set_start_ts(start_ts);
    s->set_tb_num(tb_num);
    s->set_tb_den(tb_den);
    s->set_channel(channel);
    return m;
}

inline mediaproto::Msg stream_msg(uint32_t id, std::string const& name, std::string const& channel,
                                  mediaproto::Stream::Type type = mediaproto::Stream::DATA) {
    mediaproto::Msg m;
    m.set_type(mediaproto::Msg::Stream);
    auto* s = m.mutable_stream();
    s->set_id(id);
    s->set_type(type);
    s->set_codec("c");
    s->set_tb_num(1);
    s->set_tb_den(90000);
    s->set_name(name);
    s->set_channel(channel);
    return m;
}

inline void fill_packet(mediaproto::MediaPacket* p, uint32_t id, uint64_t dts, std::string const& data, bool kf) {
    p->set_stream_id(id);
    p->set_dts(dts);
    p->set_frametype(kf ? mediaproto::I : mediaproto::P);
    p->set_data(data);
}

inline mediaproto::Msg packet_msg(uint32_t id, uint64_t dts, std::string const& data = "abc", bool kf = true) {
    mediaproto::Msg m;
    m.set_type(mediaproto::Msg::MediaPacket);
    fill_packet(m.mutable_mediapacket(), id, dts, data, kf);
    return m;
}

inline mediaproto::Msg type_msg(mediaproto::Msg::Type type) {
    mediaproto::Msg m;
    m.set_type(type);
    return m;
}

// A DumbData block over a copy of the bytes.
class Block : public cmd::DumbData {
public:
    explicit Block(std::string bytes) : _bytes(std::move(bytes)) {}
    std::pair<char const*, size_t> data() const override { return {_bytes.data(), _bytes.size()}; }

private:
    std::string _bytes;
};

inline MessagePtr block(std::string bytes) {
    return new Block(std::move(bytes));
}

// The records of a byte string, decoded.
inline std::vector<mediaproto::Msg> records_of(std::string const& bytes) {
    std::vector<mediaproto::Msg> out;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        auto const* b = reinterpret_cast<unsigned char const*>(bytes.data() + at);
        size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
        out.emplace_back().ParsePartialFromArray(bytes.data() + at + 4, static_cast<int>(n));
        at += 4 + n;
    }
    return out;
}

inline std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace tessaline_test
