// Helpers shared by the libavfilter filters: frames over packets, packets from frames and draining a sink.
#include "tessaline/graphframes.hpp"

#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "tessaline/audioblocks.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/tsconvert.hpp"

namespace zq::korvalis::tessaline {

namespace ffmpeg {

// Carries media between packets and libavfilter frames. The lay functions point a frame's planes
// straight at a packet's bytes, while picture_packet and samples_packet go the other way and copy
// a frame's planes into a new packet without row padding. On the feeding side, extend_end keeps
// the running end time that close_source later gives the graph as the end of its stream.
void free_avfiltergraph(AVFilterGraph* g) {
    avfilter_graph_free(&g);
}

void free_avfilterinout(AVFilterInOut* io) {
    avfilter_inout_free(&io);
}

// The result is null when allocation fails, so the caller has to test it. The thread count is set
// here because libavfilter takes it up when the first filter is added.
FilterGraphPtr single_threaded_graph() {
    FilterGraphPtr graph(avfilter_graph_alloc());
    if (graph)
        graph->nb_threads = 1;
    return graph;
}

}  // namespace ffmpeg

namespace details {

// Alignment 1 means rows without padding, the layout lay_picture reads: a 4x2 yuv420p picture
// takes 8 + 2 + 2 = 12 bytes. A negative result is a libav error code.
int picture_size(command::VideoStreamInfo const& si) {
    return av_image_get_buffer_size(si.pix_fmt(), static_cast<int>(si.width()), static_cast<int>(si.height()), 1);
}

// Only pointers and line sizes are set, so the frame is valid no longer than the packet's data,
// and the packet must hold at least picture_size bytes.
void lay_picture(AVFrame* frame, command::VideoStreamInfo const& si, command::MediaPacket const& pkt) {
    frame->format = si.pix_fmt();
    frame->width = static_cast<int>(si.width());
    frame->height = static_cast<int>(si.height());
    frame->sample_aspect_ratio = tsconvert::to_av(si.aspect());
    frame->pts = pkt.dts();
    // The graph source ends its stream where its last picture ends, so filters that time
    // pictures (a rate change) let that one out too.
    auto const fps = si.fps();
    // One frame's length in stream ticks: at 25 fps with a 1/90000 time base, 1/25 s becomes 3600.
    // A rate of zero gives a duration of 0 instead of inverting it.
    frame->pkt_duration =
        fps.numerator() > 0 ? av_rescale_q(1, av_inv_q(tsconvert::to_av(fps)), tsconvert::to_av(si.tb())) : 0;
    int const r = av_image_fill_arrays(frame->data, frame->linesize, reinterpret_cast<uint8_t const*>(pkt.data().first),
                                       si.pix_fmt(), frame->width, frame->height, 1);
    if (r < 0)
        throw ffmpeg::Error(r);
}

// lay_picture has to run first, since the alignment test reads the plane pointers and line sizes
// it fills in.
void share_picture(AVFrame* frame, command::VideoStreamInfo const& si, command::MediaPacket const& pkt) {
    lay_picture(frame, si, pkt);
    // Without a buffer the frame stays a view, which the graph copies.
    if (aligned_planes(frame->data, frame->linesize))
        frame->buf[0] = packet_buffer(pkt);
}

// A frame at 7200 lasting 3600 moves the end to 10800; one without a timestamp leaves it alone.
// The value is overwritten, not maximised, so frames have to come in time order.
void extend_end(int64_t& end, AVFrame const* frame) {
    if (frame->pts != AV_NOPTS_VALUE)
        end = frame->pts + frame->pkt_duration;
}

// Ends the stream at an explicit time, which must be in the source's own time base.
void close_source(AVFilterContext* source, int64_t end) {
    if (int r = av_buffersrc_close(source, end, 0); r < 0)
        throw std::runtime_error("av_buffersrc_close error: " + ffmpeg::Error(r).text());
}

int sample_count(command::AudioStreamInfo const& si, command::MediaPacket const& pkt) {
    // Bytes of one sample across all channels: 16-bit stereo gives 2 * 2 = 4, so a 4096-byte
    // packet holds 1024 samples. A trailing partial sample is not counted, and a zero size yields
    // 0 instead of a division by zero.
    size_t const frame_bytes = si.nchan() * si.ssize();
    return frame_bytes ? static_cast<int>(pkt.data().second / frame_bytes) : 0;
}

// Reports failure by a negative libav code where lay_picture throws, so the result must be tested.
// The samples stay in the packet, which has to outlive the frame's use of them.
int lay_samples(AVFrame* frame, command::AudioStreamInfo const& si, command::MediaPacket const& pkt, int64_t pts,
                AVRational tb) {
    int const channels = static_cast<int>(si.nchan());
    frame->format = si.sample_fmt();
    frame->sample_rate = static_cast<int>(si.freq());
    frame->nb_samples = sample_count(si, pkt);
    frame->pts = pts;
    // For example, 1024 samples at 48000 Hz in a 1/90000 time base last 1920 ticks.
    frame->pkt_duration = av_rescale_q(frame->nb_samples, {1, frame->sample_rate}, tb);
    if (int const r = av_channel_layout_from_mask(&frame->ch_layout, si.layout().mask()); r < 0)
        return r;
    // More planes than the frame's own pointers need an array of their own, which
    // av_frame_unref frees.
    if (channels > AV_NUM_DATA_POINTERS && av_sample_fmt_is_planar(si.sample_fmt())) {
        frame->extended_data = static_cast<uint8_t**>(av_calloc(channels, sizeof(uint8_t*)));
        if (!frame->extended_data)
            return AVERROR(ENOMEM);
    } else {
        frame->extended_data = frame->data;
    }
    int const r = av_samples_fill_arrays(frame->extended_data, frame->linesize,
                                         reinterpret_cast<uint8_t const*>(pkt.data().first), channels,
                                         frame->nb_samples, si.sample_fmt(), 1);
    // FFmpeg expects data to repeat the first entries of extended_data. A separate array exists
    // only when there are more channels than AV_NUM_DATA_POINTERS, so the loop stays inside it.
    if (frame->extended_data != frame->data)
        for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
            frame->data[i] = frame->extended_data[i];
    return r;
}

boost::intrusive_ptr<command::MediaPacketImpl> picture_packet(boost::intrusive_ptr<command::StreamInfo const> stream,
                                                              AVFrame const* frame, command::ts_type dts, bool kf) {
    auto const fmt = static_cast<AVPixelFormat>(frame->format);
    int const size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
    if (size < 0)
        throw std::runtime_error("a picture in a hardware surface format has no packed form");
    boost::intrusive_ptr<command::MediaPacketImpl> pkt(new command::MediaPacketImpl(
        std::move(stream), static_cast<size_t>(size), dts, kf, 0, command::MediaPacketImpl::written_whole));
    // The alignment must be the same 1 the size was computed with, or the rows would not fit the
    // packet's storage.
    av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(pkt->data_storage()), size, frame->data, frame->linesize, fmt,
                            frame->width, frame->height, 1);
    return pkt;
}

boost::intrusive_ptr<command::MediaPacketImpl> samples_packet(boost::intrusive_ptr<command::StreamInfo const> stream,
                                                              AVFrame const* frame) {
    auto const fmt = static_cast<AVSampleFormat>(frame->format);
    int const channels = frame->ch_layout.nb_channels;
    int const size = av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, fmt, 1);
    // A negative size is an error code; clamped to 0 it makes an empty packet, where the bare cast
    // to size_t would ask for an enormous one. The frame's pts becomes the packet's dts.
    boost::intrusive_ptr<command::MediaPacketImpl> pkt(
        new command::MediaPacketImpl(std::move(stream), static_cast<size_t>(std::max(size, 0)), frame->pts, true, 0,
                                     command::MediaPacketImpl::written_whole));
    copy_planes(pkt->data_storage(), frame->extended_data, channels, frame->nb_samples, fmt);
    return pkt;
}

}  // namespace details

}  // namespace zq::korvalis::tessaline
