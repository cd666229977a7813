#pragma once

// Helpers of the codec tests: media made by the ffmpeg program in a temporary folder,
// read back into stream descriptions and packet messages, and picks from what a filter
// emitted.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "subtitle_media.hpp"
#include "tessaline/avmediapkt.hpp"

namespace tessaline_test {

// Kept apart from the other test areas' helpers, which share the enclosing namespace.
namespace codec_helpers {

// Runs the ffmpeg program with args (inputs, codecs) writing out; true when it succeeded.
inline bool make_media(std::filesystem::path const& out, std::string const& args) {
    std::string const cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + out.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// A media file as an input would announce it: one description per stream (named after
// its index) and every packet as an FFmpeg-backed message, in file order.
struct Demuxed {
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> streams;
    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> packets;

    // The first stream of that kind.
    template <class Kind>
    boost::intrusive_ptr<Kind const> first() const {
        for (auto const& s : streams)
            if (auto const* k = dynamic_cast<Kind const*>(s.get()))
                return k;
        return nullptr;
    }

    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> packets_of(cmd::StreamInfo const* s) const {
        std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> out;
        for (auto const& p : packets)
            if (p->stream().get() == s)
                out.push_back(p);
        return out;
    }
};

inline boost::intrusive_ptr<cmd::StreamInfo const> describe(boost::intrusive_ptr<cmd::Channel const> const& c,
                                                            AVStream const* st) {
    AVCodecParameters const* par = st->codecpar;
    AVCodec const* dec = avcodec_find_decoder(par->codec_id);
    std::string const codec = dec ? dec->name : avcodec_get_name(par->codec_id);
    std::string const name = std::to_string(st->index);
    std::string const extra(reinterpret_cast<char const*>(par->extradata), par->extradata ? par->extradata_size : 0);
    cmd::timebase_type const tb(st->time_base.num, st->time_base.den);
    auto const md = metadata_of(st->metadata);
    uint32_t const brate = static_cast<uint32_t>(par->bit_rate / 8);
    switch (par->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            return new cmd::AudioStreamInfoImpl(
                c, name, codec, brate, tb, extra, par->sample_rate,
                cmd::AudioLayout(par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0),
                static_cast<AVSampleFormat>(par->format), md, par);
        case AVMEDIA_TYPE_VIDEO:
            return new cmd::VideoStreamInfoImpl(c, name, codec, brate, tb, extra, par->width, par->height, {25, 1},
                                                {1, 1}, static_cast<AVPixelFormat>(par->format), md, par, nullptr);
        default:
            return new cmd::SubtitleStreamInfoImpl(c, name, codec, brate, tb, par->width, par->height, extra, "", md,
                                                   par);
    }
}

inline Demuxed demux(std::filesystem::path const& path) {
    Demuxed d;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return d;
    }
    avformat_find_stream_info(fmt, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        d.streams.push_back(describe(d.channel, fmt->streams[i]));
    for (;;) {
        boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
        if (av_read_frame(fmt, p->_pkt.get()) < 0)
            break;
        p->_si = d.streams[p->_pkt->stream_index];
        d.packets.push_back(p);
    }
    avformat_close_input(&fmt);
    return d;
}

// A copy of an FFmpeg-backed packet as a plain packet message, on another stream if given.
inline boost::intrusive_ptr<cmd::MediaPacketImpl> plain_copy(tl::AVMediaPkt const& p, bool kf,
                                                             boost::intrusive_ptr<cmd::StreamInfo const> s = nullptr) {
    auto copy = make_packet(s ? s : p.stream(), p.dts(), p.data().second, kf, p.pts_offset());
    std::memcpy(copy->data_storage(), p.data().first, p.data().second);
    return copy;
}

// Waits until a message of type T was emitted; false when the deadline passes first.
template <class T>
bool wait_for_type(Emitted& e, size_t count = 1) {
    return eventually([&] { return of_type<T>(e.messages()).size() >= count; });
}

// Messages of the filter's own types: the position of the first of type T, or -1.
template <class T>
int position_of(std::vector<MessagePtr> const& msgs) {
    for (size_t i = 0; i < msgs.size(); ++i)
        if (dynamic_cast<T const*>(msgs[i].get()))
            return static_cast<int>(i);
    return -1;
}

// A decoded-subtitle packet of stream s at dts whose subtitle fill() writes.
template <class Fill>
boost::intrusive_ptr<cmd::SubtitlePacket> subtitle_packet(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                          cmd::ts_type dts, Fill fill) {
    boost::intrusive_ptr<cmd::SubtitlePacket> p(new cmd::SubtitlePacket(std::move(s), sizeof(AVSubtitle), dts));
    fill(*reinterpret_cast<AVSubtitle*>(p->data_storage()));
    return p;
}

inline AVSubtitle const& subtitle_of(cmd::MediaPacket const& p) {
    return *reinterpret_cast<AVSubtitle const*>(p.data().first);
}

}  // namespace codec_helpers

using namespace codec_helpers;

}  // namespace tessaline_test
