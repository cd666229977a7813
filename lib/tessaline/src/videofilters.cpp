// VideoFilters: runs one video stream's decoded pictures through a libavfilter graph built per description.
#include "tessaline/videofilters.hpp"

#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/fatal.hpp"
#include "tessaline/graphframes.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamfields.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_videofilters("videofilters");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

}  // namespace

VideoFilters::VideoFilters(bool pass_frames, bool no_check_format, std::vector<FilterDescription> const& filters)
    : _filters(filters), _pass_frames(pass_frames), _no_check_format(no_check_format), _check(log_videofilters) {
    static ffmpeg::Init init;
}

void VideoFilters::set_option(std::string const& key, std::string const& value) {
    if (key == "fps") {
        _rate_of_source = value == "source";
        if (_rate_of_source) {
            _options.erase(key);
            return;
        }
    }
    _options[key] = value;
}

void VideoFilters::handler(const command::VideoStreamInfo* si) {
    utility::logger::log(log_videofilters, NOTICE, _name, ": StreamInfo ", *si);
    utility::logger::log(log_videofilters, INFO, _name, ": new StreamInfo, reset filters");
    // What the old graph still holds leaves under the old description.
    if (_ctx)
        drain();
    // Until a usable description comes, the graph is closed and the pictures dropped.
    if (!_check.usable(*si, StreamUse::raw, _name)) {
        _ctx.reset();
        _src_stream.reset();
        return;
    }
    _src_stream = si;
    if (_rate_of_source && !_rate && si->fps().numerator() > 0)
        _rate.emplace(si->fps(), _name);
    if (!_f_params)
        _f_params.emplace(si, _options);
    else
        _f_params->recompute(si);
    if (_filters.empty())
        _ctx = std::make_unique<details::VideoFiltersContext>(si, *_f_params);
    else
        _ctx = std::make_unique<details::VideoFiltersContext>(si, _filters, details::get_option(_options, "gpu"));
    reset_out_stream();
    pass_command(_out_stream->channel());
    pass_command(_out_stream);
}

void VideoFilters::reset_out_stream() {
    AVFilterContext* sink = _ctx->buffersink_ctx;
    auto const fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
    int const w = av_buffersink_get_w(sink);
    int const h = av_buffersink_get_h(sink);
    auto const fps = _rate ? _rate->rate() : streamfields::rational_of(av_buffersink_get_frame_rate(sink));
    if (!_pass_frames && av_image_get_buffer_size(fmt, w, h, 1) < 0)
        throw std::runtime_error("pictures in a hardware surface format travel only with pass_frames");
    _out_stream = new command::VideoStreamInfoImpl(
        _src_stream->channel(), _name, "", raw_picture_bitrate(fmt, w, h, fps),
        streamfields::rational_of(av_buffersink_get_time_base(sink)), "", static_cast<uint32_t>(w),
        static_cast<uint32_t>(h), fps, streamfields::rational_of(av_buffersink_get_sample_aspect_ratio(sink)), fmt,
        _src_stream->metadata(), nullptr, av_buffersink_get_hw_frames_ctx(sink));
}

bool VideoFilters::takes(mode m) {
    if (mode_is(UNKNOWN))
        _mode = m;
    return mode_is(m);
}

// Only pictures of the current source go into the graph, and only they decide the kind of
// picture message the filter takes: a late picture of a source described before stays out.
bool VideoFilters::is_source_picture(command::FromStream const& m) const {
    return _ctx && m.stream() == _src_stream;
}

void VideoFilters::default_handler(const MessageBase* m) {
    if (goes_by<command::VideoStreamInfo>(*m))
        pass_command(m);
}

void VideoFilters::handler(const command::MediaPacket* p) {
    utility::logger::log(log_videofilters, DEBUG, "handler:", *p);
    if (goes_by<command::VideoStreamInfo>(*p))
        return pass_command(p);
    if (!is_source_picture(*p) || !takes(MEDIA_PACKET))
        return;
    auto const& si = *_src_stream;
    int const size = details::picture_size(si);
    if (size < 0) {
        utility::logger::log(log_videofilters, ERROR, "Can't fill arrays: ", ffmpeg::Error(size).text());
        exit_after_pause(1);
    }
    if (p->data().second < static_cast<size_t>(size)) {
        utility::logger::log(log_videofilters, WARNING, _name, ": picture of ", p->data().second,
                             " bytes is shorter than its ", si.width(), "x", si.height(), " stream, dropped");
        return;
    }
    details::FrameContent const in(_ctx->_in_frame.get());
    details::share_picture(in.get(), si, *p);
    filter_frame(in.get());
}

void VideoFilters::handler(const command::MediaFrame* f) {
    if (goes_by<command::VideoStreamInfo>(*f))
        return pass_command(f);
    if (is_source_picture(*f) && takes(MEDIA_FRAME))
        filter_frame(f->get_frame());
}

void VideoFilters::filter_frame(AVFrame const* frame) {
    int const flags = AV_BUFFERSRC_FLAG_KEEP_REF | (_no_check_format ? AV_BUFFERSRC_FLAG_NO_CHECK_FORMAT : 0);
    // With the keep-reference flag the source takes its own reference and leaves the frame as it is.
    if (int r = _ctx->add(const_cast<AVFrame*>(frame), flags); r < 0)
        throw std::runtime_error("av_buffersrc_write_frame error: " + ffmpeg::Error(r).text());
    emit_filtered();
}

void VideoFilters::drain() {
    _ctx->close();
    emit_filtered();
}

void VideoFilters::emit_filtered() {
    _ctx->drain("av_buffersink_get_frame error: ", [this](AVFrame* frame) { pass_frame(frame); });
}

void VideoFilters::pass_frame(AVFrame* frame) {
    if (_rate) {
        auto const placed = _rate->place(frame->pts, _out_stream->tb());
        if (!placed)
            return;
        frame->pts = *placed;
    }
    if (_pass_frames)
        pass_command(new command::MediaFrame(_out_stream, frame));
    else
        pass_command(details::picture_packet(_out_stream, frame, frame->pts, true));
}

void VideoFilters::handler(const command::EndOfStream* e) {
    utility::logger::log(log_videofilters, NOTICE, "handler: ", *e);
    if (goes_by<command::VideoStreamInfo>(*e))
        return pass_command(e);
    if (!_src_stream || e->stream() != _src_stream)
        return;
    // The graph is done with this stream: a new description builds the next one.
    if (_ctx) {
        drain();
        _ctx.reset();
    }
    if (_rate)
        _rate->end();
    pass_command(new command::EndOfStream(_out_stream.get()));
}

}  // namespace zq::korvalis::tessaline
