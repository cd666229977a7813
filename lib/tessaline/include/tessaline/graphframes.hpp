// Helpers shared by the libavfilter filters: frames over packets, packets from frames and draining a sink.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"

// Helpers shared by the libavfilter filters: graph ownership, frames laid over the raw
// pictures and PCM blocks of packets, packets made of filtered frames, and the draining
// of a graph's sink.
namespace zq::korvalis::tessaline {

namespace ffmpeg {

void free_avfiltergraph(AVFilterGraph* g);
void free_avfilterinout(AVFilterInOut* io);

using FilterGraphPtr = std::unique_ptr<AVFilterGraph, Deleter<free_avfiltergraph>>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, Deleter<free_avfilterinout>>;

// An empty graph whose filters run on the calling thread alone, null when FFmpeg cannot
// allocate it. Each module already has a thread of its own: slice threads inside its
// graph would add a wake-up per thread and picture, which costs more CPU than it saves
// once a machine carries several channels.
FilterGraphPtr single_threaded_graph();

}  // namespace ffmpeg

namespace details {

// The bytes of one packed picture of the stream (alignment 1); FFmpeg's negative error
// for a format without a memory layout, such as a hardware surface.
int picture_size(command::VideoStreamInfo const& si);

// Lays the frame over the first picture_size bytes of the packet, with the stream's
// format, size and pixel shape, the packet's dts as its pts and one picture of the
// stream's rate as its duration. The frame does not own the bytes: the graph copies them
// when the frame is added.
void lay_picture(AVFrame* frame, command::VideoStreamInfo const& si, command::MediaPacket const& pkt);

// Lays the frame over the packet's picture as lay_picture does and, when its planes and
// rows are aligned as FFmpeg's own buffers are, has the frame hold a counted reference to
// the packet: the graph then takes the picture without copying it. The bytes are marked
// read-only, so a filter that writes in place copies them first.
void share_picture(AVFrame* frame, command::VideoStreamInfo const& si, command::MediaPacket const& pkt);

// Moves end to where the frame's media ends, in its time base; a frame without a time
// leaves it.
void extend_end(int64_t& end, AVFrame const* frame);

// Ends the source's stream at end, where the last media given to it ends, so that filters
// that time their output (a rate change) let the last picture out too. Throws
// std::runtime_error.
void close_source(AVFilterContext* source, int64_t end);

// The whole samples (of every channel) the packet holds; 0 for a stream without
// channels or sample size.
int sample_count(command::AudioStreamInfo const& si, command::MediaPacket const& pkt);

// Lays the frame over the packet's samples (planar formats as planes one after another),
// with the stream's rate, format and layout, the given pts and the samples' duration, both
// in the time base tb. Returns FFmpeg's result.
int lay_samples(AVFrame* frame, command::AudioStreamInfo const& si, command::MediaPacket const& pkt, int64_t pts,
                AVRational tb);

// A packet of the stream holding the frame's picture packed (alignment 1).
boost::intrusive_ptr<command::MediaPacketImpl> picture_packet(boost::intrusive_ptr<command::StreamInfo const> stream,
                                                              AVFrame const* frame, command::ts_type dts, bool kf);

// A key-frame packet of the stream holding the frame's samples, planes one after another,
// with the frame's pts as dts.
boost::intrusive_ptr<command::MediaPacketImpl> samples_packet(boost::intrusive_ptr<command::StreamInfo const> stream,
                                                              AVFrame const* frame);

// Holds a reused frame's content until the scope ends, then unreferences it.
struct FrameUnref {
    void operator()(AVFrame* f) const { av_frame_unref(f); }
};
using FrameContent = std::unique_ptr<AVFrame, FrameUnref>;

// Hands take every frame the sink has ready, dropping those without a pts, and
// unreferences each after; returns at "try again" and at the end of the stream. Another
// failure throws std::runtime_error of error followed by FFmpeg's text.
template <class Take>
void drain_sink(AVFilterContext* sink, AVFrame* frame, std::string const& error, Take&& take) {
    for (;;) {
        int const r = av_buffersink_get_frame(sink, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return;
        if (r < 0)
            throw std::runtime_error(error + ffmpeg::Error(r).text());
        FrameContent const taken(frame);
        if (frame->pts != AV_NOPTS_VALUE)
            take(frame);
    }
}

}  // namespace details

}  // namespace zq::korvalis::tessaline
