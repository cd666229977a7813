// AVSubtitleEncoder: encodes decoded subtitles again, clearing DVB subtitles when their time runs out.
#include "tessaline/avsubtitleencoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "tessaline/codecoptions.hpp"
#include "tessaline/decodedsubtitle.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
utility::logger::category log_avsubtitleencoder("avsencoder");
using namespace utility::logger;

}  // namespace

// An empty output packet is kept ready at all times: pass_sub_pkt fills it, sends it and puts a
// new one in its place.
AVSubtitleEncoder::AVSubtitleEncoder(std::string codec)
    : _codec(std::move(codec)), _wpkt(new AVMediaPkt), _check(log_avsubtitleencoder) {
    static ffmpeg::Init init;
}

void AVSubtitleEncoder::handler(const command::SubtitleStreamInfo* si) {
    if (_outname.empty())
        _outname = _name;
    // Until a usable description comes, the encoder is closed and its subtitles dropped.
    if (!_check.usable(*si, StreamUse::raw, _name)) {
        _ctx.reset();
        return;
    }
    // The context doubles as the output stream's description, so every new input description gets
    // a new one. It is announced only if the encoder opens; otherwise it stays in _ctx unopened,
    // and the packet handler tests for that.
    _ctx = new details::AVSEncodeContext(_codec, _outname, si);
    if (open_encoder())
        pass_command(_ctx);
}

bool AVSubtitleEncoder::open_encoder() {
    // The shifts are in pixels and are added to each bitmap rectangle in pass_sub_pkt. Text that
    // is not a number gives 0.
    if (auto it = _options.find("shift_x"); it != _options.end())
        _ctx->_shift_x = static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
    if (auto it = _options.find("shift_y"); it != _options.end())
        _ctx->_shift_y = static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
    details::CodecOptions dict;
    for (auto const& [key, value] : _options)
        dict.set(key, value);
    if (int const err = avcodec_open2(_ctx->_context.get(), _ctx->_codec, dict.get()); err < 0) {
        log(log_avsubtitleencoder, ERROR, _name, ": avcodec_open2 err=", err, "(", ffmpeg::Error(err).text(), ")");
        return false;
    }
    for (auto const& [key, value] : dict.entries())
        log(log_avsubtitleencoder, INFO, "Can't set option: ", key, "=", value);
    // Must follow the open, as only then are the encoder's parameters complete.
    _ctx->take_parameters();
    return true;
}

// Needs a non-null _ctx; callers check it first.
bool AVSubtitleEncoder::is_dvb() const {
    return _ctx->_context->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
}

void AVSubtitleEncoder::handler(const command::MediaPacket* pkt) {
    // Packets before any description, or after the encoder failed to open, have nowhere to go.
    if (!_ctx || pkt->stream().get() != _ctx->_srcstream.get() || !avcodec_is_open(_ctx->_context.get()))
        return;
    if (!_streamname.empty() && _ctx->_srcstream->name() != _streamname)
        return;
    log(log_avsubtitleencoder, DEBUG, "Subtitle packet: ", *pkt);
    AVSubtitle const* sub = details::decoded_subtitle(pkt);
    if (!sub) {
        log(log_avsubtitleencoder, WARNING, _name, ": dropped a packet that holds no decoded subtitle");
        return;
    }
    log(log_avsubtitleencoder, VERBOSE, "Got subtitle with ", sub->num_rects, " rects, pts=", sub->pts);
    bool const bitmap = sub->format == 0;
    for (unsigned i = 0; bitmap && i < sub->num_rects; ++i)
        log(log_avsubtitleencoder, VERBOSE, "x=", sub->rects[i]->x, ", y=", sub->rects[i]->y, ", w=", sub->rects[i]->w,
            ", h=", sub->rects[i]->h);

    if (sub->num_rects > 0) {
        // Holds on to the packet, since the closing needs this subtitle's times after the handler
        // has returned.
        _curr_sub_pkt = pkt;
        pass_sub_pkt(sub, 1);
        if (is_dvb()) {
            // A subtitle with start 200 and end 3200 is closed after 3000 ms. An end before the
            // start counts as 0.
            int const shown_ms = static_cast<int>(sub->end_display_time) - static_cast<int>(sub->start_display_time);
            arm_closing(std::max(shown_ms, 0));
        }
    } else if (bitmap) {
        pass_sub_pkt(sub, 1);
        if (is_dvb())
            cancel_closing();
    }
}

// The timer only posts the closing to this filter's queue, behind the subtitles already
// there; a closing posted before a later subtitle re-armed the timer does nothing.
void AVSubtitleEncoder::arm_closing(int ms) {
    // Each arming gets its own number. If subtitle 1 has posted its closing and subtitle 2 then
    // arms the timer, the closing carries 1, the counter says 2, and nothing is sent.
    unsigned const armed = ++_close_armed;
    _close_pending = true;
    _guard.reset(
        weak_from_this(),
        [this, armed] {
            schedule([this, armed] {
                if (armed == _close_armed && _close_pending)
                    close_subtitle();
            });
        },
        ms);
}

void AVSubtitleEncoder::close_subtitle() {
    _close_pending = false;
    // The context may have been dropped or replaced by an unopened one since the timer was armed.
    if (_curr_sub_pkt && _ctx && avcodec_is_open(_ctx->_context.get()))
        pass_sub_pkt(details::decoded_subtitle(_curr_sub_pkt.get()), 2);
}

// Clearing the flag matters as well as stopping the timer: a closing that is already in the queue
// still runs, but then does nothing.
void AVSubtitleEncoder::cancel_closing() {
    _guard.cancel();
    _close_pending = false;
}

// Encodes one subtitle and sends it. `nb` is 1 for the subtitle itself and 2 for its closing,
// which has the same times but no rectangles and, for DVB, a pts moved to the end of the display.
// _ctx must be open.
void AVSubtitleEncoder::pass_sub_pkt(const AVSubtitle* sub, int nb) {
    AVCodecContext* c = _ctx->_context.get();
    AVRational const tb = tsconvert::to_av(_ctx->_srcstream->tb());
    // The pts is in microseconds and the display times in milliseconds. With pts 10000000, start
    // 200 and end 3200, T is 10200000 and L is 3000.
    int64_t const T =
        sub->pts + av_rescale_q(sub->start_display_time, tsconvert::av_milliseconds, tsconvert::av_microseconds);
    int64_t const L = static_cast<int64_t>(sub->end_display_time) - sub->start_display_time;

    // The encoder works on its own copy of the fields and rectangle positions.
    AVSubtitle work = *sub;
    work.pts = T;
    // libavcodec refuses to encode a subtitle whose start time is not 0, so the start offset has
    // been moved into T.
    work.start_display_time = 0;
    work.end_display_time = static_cast<uint32_t>(L);
    std::vector<AVSubtitleRect> rects;
    std::vector<AVSubtitleRect*> rect_ptrs;
    if (nb == 2) {
        work.num_rects = 0;
    } else if (work.format == 0) {
        for (unsigned i = 0; i < sub->num_rects; ++i) {
            // Copies the rectangle but not the bitmap behind it, which still belongs to the source
            // packet. So `work` must not be freed with avsubtitle_free.
            rects.push_back(*sub->rects[i]);
            rects.back().x += _ctx->_shift_x;
            rects.back().y += _ctx->_shift_y;
        }
        // Pointers are taken only once the vector is full, because push_back may move its
        // elements.
        for (auto& r : rects)
            rect_ptrs.push_back(&r);
        work.rects = rect_ptrs.data();
    }
    int const size =
        avcodec_encode_subtitle(c, _ctx->_buffer.get(), details::AVSEncodeContext::subtitle_out_max_size, &work);
    if (size < 0)
        throw std::runtime_error("Subtitle encoding failed");

    AVPacket* p = _wpkt->_pkt.get();
    av_packet_unref(p);
    if (av_new_packet(p, size) < 0)
        throw std::bad_alloc();
    std::memcpy(p->data, _ctx->_buffer.get(), static_cast<size_t>(size));
    // In a 1/90000 time base the example above gives pts 918000 and duration 270000.
    p->pts = av_rescale_q(T, tsconvert::av_microseconds, tb);
    p->duration = av_rescale_q(L, tsconvert::av_milliseconds, tb);
    log(log_avsubtitleencoder, DEBUG, "sub->pts=", T, " sub->start_display_time=", 0, " sub->end_display_time=", L,
        " avpkt.pts=", p->pts, " / ", tb.num, "/", tb.den, ": ", tb.num, " / ", tb.den);
    // The closing takes effect when the display time ends: 918000 + 270000 = 1188000.
    if (nb == 2 && is_dvb())
        p->pts += av_rescale_q(L, tsconvert::av_milliseconds, tb);
    p->dts = p->pts;
    _wpkt->_si = _ctx;
    pass_command(_wpkt);
    // The packet just sent may still be in use downstream, so the next subtitle must not be
    // written into it.
    _wpkt = new AVMediaPkt;
}

void AVSubtitleEncoder::handler(const command::EndOfStream* eos) {
    log(log_avsubtitleencoder, NOTICE, "handler: ", *eos);
    if (!_ctx || eos->stream().get() != _ctx->_srcstream.get())
        return;
    // The closing subtitle belongs to the stream: it goes out now, before its end.
    if (_close_pending) {
        // The timer is stopped first so that it cannot send a second closing after this one.
        cancel_closing();
        close_subtitle();
    }
    pass_command(new command::EndOfStream(_ctx.get()));
}

}  // namespace zq::korvalis::tessaline
