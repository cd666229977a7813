// VideoFilter: the older fixed-chain video filter, built at the first picture from a menu of stages.
#include "tessaline/videofilter.hpp"

#include <stdexcept>

#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_videofilter("videofilter");

using utility::logger::DEBUG;
using utility::logger::NOTICE;
using utility::logger::WARNING;

}  // namespace

VideoFilter::VideoFilter() : _check(log_videofilter) {
    static ffmpeg::Init init;
    utility::logger::log(log_videofilter, WARNING,
                         "VideoFilter module is deprecated and no longer supported. Use VideoFilters module instead");
}

// The description sent again under the same name for pictures of the same form (a
// decoder's reset) is still the filtered stream.
bool VideoFilter::is_source(command::StreamInfo const* si) const {
    auto const& src = *_ctx->_srcstream;
    if (si == &src)
        return true;
    auto const* video = video_of(si);
    return video && video->name() == src.name() && video->width() == src.width() && video->height() == src.height() &&
           video->pix_fmt() == src.pix_fmt();
}

void VideoFilter::default_handler(const MessageBase* m) {
    if (goes_by<command::VideoStreamInfo>(*m))
        pass_command(m);
}

void VideoFilter::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_videofilter, DEBUG, "handler:", *pkt);
    if (goes_by<command::VideoStreamInfo>(*pkt))
        return pass_command(pkt);
    auto const* si = video_of(pkt);
    // The filter opens with a packet's description: the packets of one that cannot be
    // used are dropped until a usable one comes.
    if (!_check.usable(*si, StreamUse::raw, _name))
        return;
    if (!_ctx) {
        _ctx = new details::VideoFilterContext(_name, si, _options);
        pass_command(_ctx->channel());
        pass_command(_ctx);
    }
    if (is_source(si))
        filter_picture(pkt);
}

void VideoFilter::filter_picture(command::MediaPacket const* pkt) {
    auto const& src = *_ctx->_srcstream;
    int const size = details::picture_size(src);
    if (size < 0 || pkt->data().second < static_cast<size_t>(size)) {
        utility::logger::log(log_videofilter, WARNING, _name, ": picture of ", pkt->data().second,
                             " bytes is shorter than its ", src.width(), "x", src.height(), " stream, dropped");
        return;
    }
    _keyframe = pkt->is_keyframe();
    details::FrameContent const in(_ctx->_in_frame.get());
    details::lay_picture(in.get(), src, *pkt);
    if (int r = _ctx->add(in.get(), AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH); r < 0)
        throw std::runtime_error("av_buffersrc_add_frame_flags error " + ffmpeg::Error(r).text());
    emit_filtered();
}

void VideoFilter::emit_filtered() {
    AVRational const from = av_buffersink_get_time_base(_ctx->buffersink_ctx);
    auto const tb = _ctx->_srcstream->tb();
    _ctx->drain("av_buffersink_get_frame error ", [&](AVFrame const* frame) {
        auto const dts = av_rescale_q(frame->pts, from, tsconvert::to_av(tb));
        pass_command(details::picture_packet(_ctx, frame, dts, _keyframe));
    });
}

void VideoFilter::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_videofilter, NOTICE, "handler: ", *eos);
    if (goes_by<command::VideoStreamInfo>(*eos))
        return pass_command(eos);
    if (!_ctx || !is_source(eos->stream().get()))
        return;
    _ctx->close();
    emit_filtered();
    pass_command(new command::EndOfStream(_ctx.get()));
    // A stream that starts again gets a new chain and description.
    _ctx.reset();
}

}  // namespace zq::korvalis::tessaline
