// SubOverlay: burns a decoded subtitle stream into the pictures of a video stream with libass or bitmaps.
#include "tessaline/suboverlay.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include "tessaline/decodedsubtitle.hpp"
#include "tessaline/overlay_blend.hpp"
#include "tessaline/overlay_position.hpp"
#include "tessaline/picturecopy.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

// One lock for all SubOverlay objects: it lets one libass rendering run at a time and keeps HTTP
// commands apart from it.
std::mutex SubOverlay::_mx;

namespace {

utility::logger::category log_suboverlay("suboverlay");
utility::logger::category ass_cat("libass");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

using Wide = boost::rational<int64_t>;
using Scaler = std::unique_ptr<SwsContext, ffmpeg::Deleter<ffmpeg::free_swscontext>>;
using Image = std::unique_ptr<uint8_t, ffmpeg::Deleter<av_free>>;

void ass_msg_callback(int level, const char* fmt, va_list args, void*) {
    // libass levels 0..7 onto the logger's.
    static constexpr int levels[] = {0, 1, 2, 0, 3, 0, 4, 5};
    // Levels outside the table are logged as 0. Level 4, for example, becomes 3.
    int const mapped = level >= 0 && level < 8 ? levels[level] : 0;
    // Checked before formatting, so messages that would not be logged cost little.
    if (utility::logger::getlevel(ass_cat) < mapped)
        return;
    // vsnprintf cuts longer messages to 1023 characters and still ends them with a zero.
    char text[1024] = {};
    std::vsnprintf(text, sizeof text, fmt, args);
    utility::logger::log(ass_cat, mapped, static_cast<const char*>(text));
}

// Integer division drops the fraction towards zero: 7/2 gives 3 and -7/2 gives -3.
int truncated(Wide v) {
    return overlay::clamp_to_int(static_cast<double>(v.numerator() / v.denominator()));
}

// A stretch argument: digits with an optional fraction, not zero.
bool take_scale(utility::http::Server& srv, char const* key, std::atomic<double>& scale) {
    // The form keeps out signs, exponents and words such as inf, which a number parser might
    // accept.
    static std::regex const form("[0-9]+(\\.[0-9]+)?");
    auto const arg = srv.arg(key);
    if (!arg || !std::regex_match(*arg, form))
        return false;
    // For a double, min() is the smallest positive normal value, so the lower bound is what
    // refuses 0 and 0.0.
    auto const value =
        utility::http::whole_number(*arg, std::numeric_limits<double>::min(), std::numeric_limits<double>::max());
    if (!value)
        return false;
    scale = *value;
    return true;
}

// A shift argument: a whole number in the int range, set or added.
bool take_shift(utility::http::Server& srv, char const* key, std::atomic<int>& shift, bool add) {
    auto const arg = srv.arg(key);
    auto const value = arg ? utility::http::whole_number(*arg, INT_MIN, INT_MAX) : std::nullopt;
    if (!value)
        return false;
    // The sum is made in double, where adding two ints cannot overflow, and then clamped: shifting
    // INT_MAX by 1 stays at INT_MAX.
    shift = add ? overlay::clamp_to_int(static_cast<double>(shift) + *value) : *value;
    return true;
}

// Composes the image list into one straight-alpha RGBA picture of w x h whose origin is
// (left, top) on the video.
std::vector<uint8_t> compose(const ASS_Image* img, int left, int top, int w, int h) {
    // Starts fully transparent. Images are not clipped here, so the box given by the caller has to
    // contain the whole list.
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0);
    for (; img; img = img->next) {
        if (img->w <= 0 || img->h <= 0)
            continue;
        int const R = img->color >> 24, G = (img->color >> 16) & 0xff, B = (img->color >> 8) & 0xff;
        // libass keeps transparency in the low byte of the colour, 0 being opaque, so it is turned
        // round.
        int const opacity = 255 - static_cast<int>(img->color & 0xff);
        for (int r = 0; r < img->h; ++r) {
            const uint8_t* cover = img->bitmap + static_cast<ptrdiff_t>(r) * img->stride;
            uint8_t* p = rgba.data() + (static_cast<size_t>(img->dst_y - top + r) * w + (img->dst_x - left)) * 4;
            for (int col = 0; col < img->w; ++col, p += 4) {
                // Coverage and opacity together: coverage 128 at opacity 200 gives 100. A result
                // of 255 needs both at 255, and then the pixel is simply replaced.
                int const c = cover[col] * opacity / 255;
                if (c == 255) {
                    p[0] = static_cast<uint8_t>(R);
                    p[1] = static_cast<uint8_t>(G);
                    p[2] = static_cast<uint8_t>(B);
                    p[3] = static_cast<uint8_t>(opacity);
                } else if (c > 0) {
                    // Blends over what earlier images of the list left there, with a shift in
                    // place of a division by 255. With c = 100, a red of 255 over an empty pixel
                    // gives 25500 >> 8 = 99.
                    p[0] = static_cast<uint8_t>((c * R + (255 - c) * p[0]) >> 8);
                    p[1] = static_cast<uint8_t>((c * G + (255 - c) * p[1]) >> 8);
                    p[2] = static_cast<uint8_t>((c * B + (255 - c) * p[2]) >> 8);
                    p[3] = static_cast<uint8_t>((c * opacity + (255 - c) * p[3]) >> 8);
                }
            }
        }
    }
    return rgba;
}

}  // namespace

SubOverlay::SubOverlay(Settings const& s)
    : _shift_x(s.shift_x), _shift_y(s.shift_y), _scale_w(s.scale_w), _scale_h(s.scale_h), _teletext(s.teletext) {
    _ass.lib.reset(ass_library_init());
    if (!_ass.lib)
        throw std::runtime_error("libass: cannot initialise the library");
    // Set before the renderer is made, so that libass messages from there on reach the logger.
    ass_set_message_cb(_ass.lib.get(), ass_msg_callback, nullptr);
    _ass.renderer.reset(ass_renderer_init(_ass.lib.get()));
    if (!_ass.renderer)
        throw std::runtime_error("libass: cannot initialise the renderer");
    ass_set_fonts(_ass.renderer.get(), nullptr, "Arial", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    _ass.track.reset(ass_new_track(_ass.lib.get()));
    if (!_ass.track)
        throw std::runtime_error("libass: cannot make a track");
    // A decoder that starts over numbers its events from 0 again; they must not be taken
    // for repeats.
    ass_set_check_readorder(_ass.track.get(), 0);
    if (!s.force_style.empty()) {
        std::vector<std::string> pieces;
        // Cuts the list at commas. The loop's increment steps over the comma found, and the last
        // piece runs to the end of the text because substr limits an oversized count.
        for (size_t at = 0;; ++at) {
            size_t const comma = s.force_style.find(',', at);
            pieces.push_back(s.force_style.substr(at, comma - at));
            if (comma == std::string::npos)
                break;
            at = comma;
        }
        // The pointers are taken after the last piece is stored, since a growing vector moves its
        // strings. libass expects the list to end with a null pointer and makes its own copies.
        std::vector<char*> list;
        for (auto& p : pieces)
            list.push_back(p.data());
        list.push_back(nullptr);
        ass_set_style_overrides(_ass.lib.get(), list.data());
    }
}

void SubOverlay::handler(const command::VideoStreamInfo* si) {
    utility::logger::log(log_suboverlay, NOTICE, "handler: ", *si);
    // The pictures held so far are of the old description and leave under it; subtitles
    // later than all of them wait for the pictures of the new one. An old stream that
    // ended is ended now, whatever the subtitle branch still owes.
    if (_ending)
        finish();
    // Each turn takes the earliest packet, so subtitles due before the last held picture are still
    // applied to it.
    while (_v_count > 0)
        traverse_queue();
    // libass lays its images out in pixels of this frame size, which is why draw can use their
    // positions on the picture directly.
    ass_set_frame_size(_ass.renderer.get(), static_cast<int>(si->width()), static_cast<int>(si->height()));
    _v_stream = si;
    _drawable = si->pix_fmt() == AV_PIX_FMT_YUV420P;
    if (!_drawable)
        utility::logger::log(log_suboverlay, WARNING, "Sub overlaying only supported for yuv420p video");
    _out_stream = new DelegateVideoStreamInfo(si, name());
    // The canvas may have been taken from the size of the old video, so it is worked out again at
    // the next packet.
    _reset_canvas = true;
    pass_command(_out_stream);
}

void SubOverlay::handler(const command::SubtitleStreamInfo* si) {
    utility::logger::log(log_suboverlay, NOTICE, "handler: ", *si);
    auto const [header, size] = si->header();
    if (size > 0) {
        // libass wants a writable buffer for the header, so it gets a copy.
        std::string text(header, size);
        ass_process_codec_private(_ass.track.get(), text.data(), static_cast<int>(text.size()));
    }
    _s_stream = si;
    _reset_canvas = true;
}

// The canvas is the area that the subtitle coordinates refer to: the subtitle stream's own size,
// or the video's when either side of that is 0. Until both streams are known the request stays
// pending, and the next packet tries again.
void SubOverlay::get_canvas() {
    if (!_v_stream || !_s_stream)
        return;
    if (_s_stream->width() != 0 && _s_stream->height() != 0)
        _canvas = {_s_stream->width(), _s_stream->height()};
    else
        _canvas = {static_cast<int>(_v_stream->width()), static_cast<int>(_v_stream->height())};
    utility::logger::log(log_suboverlay, INFO, "Set canvas ", _canvas.first, "x", _canvas.second);
    _reset_canvas = false;
}

namespace {

// A message has to go by both kinds of stream to pass untouched; one that concerns the video or
// the subtitles is handled here.
bool passes_suboverlay(MessageBase const& m) {
    return goes_by<command::VideoStreamInfo>(m) && goes_by<command::SubtitleStreamInfo>(m);
}

}  // namespace

void SubOverlay::default_handler(const MessageBase* m) {
    if (passes_suboverlay(*m))
        pass_command(m);
}

void SubOverlay::handler(const command::MediaPacket* pkt) {
    if (passes_suboverlay(*pkt))
        return pass_command(pkt);
    // Done before the packet can be taken from the queue, because a subtitle is placed by the
    // canvas as soon as it is handled.
    if (_reset_canvas)
        get_canvas();
    utility::logger::log(log_suboverlay, DEBUG, "handler: ", *pkt);
    // Pictures and subtitles share one queue ordered by time. The two counters cover the pictures
    // alone, and traverse_queue takes off what is added here.
    _packets.emplace(pkt);
    if (video_of(pkt)) {
        ++_v_count;
        _v_bytes += pkt->data().second;
    }
    release();
}

void SubOverlay::handler(const command::MediaFrame* frame) {
    if (passes_suboverlay(*frame))
        return pass_command(frame);
    if (auto const pkt = packed_picture(*frame, name()))
        handler(pkt.get());
}

void SubOverlay::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_suboverlay, DEBUG, "handler: ", *eos);
    if (passes_suboverlay(*eos))
        return pass_command(eos);
    // Just the end of the current video counts; the end of the subtitle stream does not end the
    // output.
    if (!_v_stream || eos->stream() != _v_stream)
        return;
    // The end is not passed on yet: pictures may still wait in the queue, and finish sends it
    // after them.
    _ending = true;
    release();
}

void SubOverlay::handler(const command::DecodedUpTo* mark) {
    // The subtitle branch reports how far it has decoded, which may be what the earliest picture
    // was waiting for.
    _decoded_up_to = mark->usec();
    release();
}

// Every input has sent all it had: the pictures that wait for the end of the subtitle
// branch need wait no more.
void SubOverlay::handler(const command::StopAll* m) {
    // The held pictures and the end of the stream go out before the base class deals with the
    // message.
    if (_ending)
        finish();
    Filter::handler(m);
}

// Lets packets go from the earliest on. Until the video ends, delay_frames pictures are held back
// so that a subtitle arriving a little late still finds its picture; beyond that, may_leave
// decides.
void SubOverlay::release() {
    while (!_packets.empty() && (_ending || _v_count > delay_frames) && may_leave(*_packets.top()))
        traverse_queue();
    if (_ending && _v_count == 0)
        finish();
}

// Empties the queue without asking may_leave, then ends the output stream. _ending is cleared so
// that the end is sent once; it is set just while a video stream exists, so _out_stream is there.
void SubOverlay::finish() {
    while (!_packets.empty())
        traverse_queue();
    _ending = false;
    pass_command(new command::EndOfStream(_out_stream.get()));
}

// With a single input there is no separate subtitle branch to wait for, and a branch that gave no
// word in time is no longer waited for.
bool SubOverlay::waits_for_branch() const {
    return !_unmarked && inputs() > 1;
}

// Decides on the earliest packet, and also keeps the state of the warnings. Subtitles may go at
// once; a picture waits until the branch is past its time or the limits are reached.
bool SubOverlay::may_leave(const command::MediaPacket& earliest) {
    if (!video_of(&earliest) || !waits_for_branch())
        return true;
    // The mark must be strictly later than the picture: with a mark of 2000000 microseconds, a
    // picture at 180000 in 1/90000, also 2 seconds, still waits, as a subtitle of that very time
    // could follow.
    if (_decoded_up_to && (*_decoded_up_to == command::DecodedUpTo::end ||
                           av_compare_ts(*_decoded_up_to, AV_TIME_BASE_Q, earliest.dts(),
                                         tsconvert::to_av(earliest.stream()->tb())) > 0)) {
        // Having caught up, the branch gets a new warning if it falls behind again.
        _lag_told = false;
        return true;
    }
    // Bounds the wait in pictures and in bytes, so a stalled branch cannot make the queue grow
    // without end.
    if (_v_count <= wait_limit_frames && _v_bytes < wait_limit_bytes)
        return false;
    // A branch that has sent no mark is given up on through _unmarked. One that has sent marks is
    // merely late: this picture leaves, and the next one is judged anew.
    if (!_decoded_up_to) {
        _unmarked = true;
        utility::logger::log(log_suboverlay, WARNING, name(), ": no word from the subtitle branch in ", _v_count,
                             " pictures; pictures wait for subtitles ", delay_frames, " frames only");
    } else if (!_lag_told) {
        _lag_told = true;
        utility::logger::log(log_suboverlay, WARNING, name(), ": the subtitle branch is more than ", _v_count,
                             " pictures behind; pictures leave without waiting for it");
    }
    return true;
}

// The queue keeps its greatest element on top, so the later packet has to compare as less. At
// equal times the picture counts as later, which applies a subtitle before the picture it starts
// on.
bool SubOverlay::Later::operator()(MediaPktPtr const& a, MediaPktPtr const& b) const {
    if (a > b)
        return true;
    if (b > a)
        return false;
    return video_of(a.get()) && !video_of(b.get());
}

void SubOverlay::traverse_queue() {
    // Holds the packet itself, since the reference from top() ends with the pop.
    MediaPktPtr const pkt = _packets.top();
    _packets.pop();
    if (video_of(pkt.get())) {
        --_v_count;
        _v_bytes -= pkt->data().second;
        handle_video(pkt.get());
    } else if (dynamic_cast<const command::SubtitleStreamInfo*>(pkt->stream().get())) {
        handle_subtitle(pkt.get());
    }
}

void SubOverlay::handle_video(const command::MediaPacket* pkt) {
    if (!_out_stream)
        return;
    // The start belongs to the subtitle and the end does not: with 100 to 200, a picture at 100 is
    // drawn on and one at 200 is not. Pictures without a subtitle go on as they are, under the
    // output stream.
    bool const shown = _overlay && _drawable && !_current_sub.rects.empty() && _current_sub.start_time <= pkt->dts() &&
                       pkt->dts() < _current_sub.end_time;
    if (shown)
        draw(pkt);
    else
        pass_command(new DelegatePacket(pkt, _out_stream));
}

void SubOverlay::handle_subtitle(const command::MediaPacket* pkt) {
    const AVSubtitle* sub = details::decoded_subtitle(pkt);
    if (!sub)
        return;
    // Subtitle times are converted to the video's time base, so neither a video stream nor a
    // timestamp can be missing.
    if (!_v_stream || sub->pts == AV_NOPTS_VALUE) {
        utility::logger::log(log_suboverlay, WARNING, name(), ": subtitle without ",
                             _v_stream ? "a timestamp" : "a video stream to time it by", " dropped");
        return;
    }
    // A new subtitle replaces the old one even before its end. One without rects clears the
    // screen, because handle_video then finds nothing to show.
    _current_sub = Subtitle(*this, sub);
    utility::logger::log(log_suboverlay, NOTICE, "new sub: rects ", _current_sub.rects.size(), ", start ",
                         _current_sub.start_time, ", end ", _current_sub.end_time);
}

SubOverlay::Subtitle::Subtitle(SubOverlay& owner, const AVSubtitle* sub) : format(sub->format) {
    AVRational const tb = tsconvert::to_av(owner._v_stream->tb());
    // The display times are milliseconds after pts, which is in microseconds. With pts 2000000, a
    // start of 500 and a time base of 1/90000 the result is 225000. The 64-bit factor keeps long
    // durations from overflowing 32 bits.
    start_time = av_rescale_q(sub->pts + 1000 * int64_t{sub->start_display_time}, AV_TIME_BASE_Q, tb);
    end_time = av_rescale_q(sub->pts + 1000 * int64_t{sub->end_display_time}, AV_TIME_BASE_Q, tb);
    // The track holds the events of the subtitle in force only: the replaced one's stop
    // showing.
    if (format != 0)
        ass_flush_events(owner._ass.track.get());
    // Has to follow the flush, which would otherwise remove the events that the rects add to the
    // track.
    for (unsigned i = 0; i < sub->num_rects; ++i)
        rects.push_back(std::make_shared<SubtitleRect>(owner, sub->rects[i], start_time, sub->end_display_time));
    double const sw = owner._scale_w;
    double const sh = owner._scale_h;
    // Stretches the distance between neighbours; the first rect stays where it is. With a scale of
    // 2, rects at 100 and 140 end up at 100 and 180.
    for (size_t i = 1; i < rects.size(); ++i) {
        auto& r = *rects[i];
        auto const& prev = *rects[i - 1];
        if (sw != 1)
            r.x = overlay::clamp_to_int(r.x + (sw - 1) * (r.x - prev.x));
        if (sh != 1)
            r.y = overlay::clamp_to_int(r.y + (sh - 1) * (r.y - prev.y));
    }
}

SubOverlay::Subtitle::SubtitleRect::SubtitleRect(SubOverlay& owner, const AVSubtitleRect* rect, command::ts_type start,
                                                 uint32_t duration_ms)
    : type(rect->type) {
    auto const& video = *owner._v_stream;
    int const vw = static_cast<int>(video.width());
    int const vh = static_cast<int>(video.height());
    auto const [cw, ch] = owner._canvas;
    // A canvas side of 0 means no scaling, which also avoids a zero denominator.
    Wide const rx = cw ? Wide(vw, cw) : Wide(1);
    Wide const ry = ch ? Wide(vh, ch) : Wide(1);
    // Even numbers keep the rect on whole chroma samples. On a 1920 wide video with a canvas of
    // 720, x = 100 becomes 266 after truncation; a shift of 5 makes it 271, and clearing the low
    // bit gives 270.
    x = overlay::clamp_to_int(static_cast<double>(owner._shift_x) + truncated(Wide(rect->x) * rx)) & ~1;
    y = overlay::clamp_to_int(static_cast<double>(owner._shift_y) + truncated(Wide(rect->y) * ry)) & ~1;
    w = overlay::clamp_to_int(boost::rational_cast<double>(Wide(rect->w) * rx) * owner._scale_w) & ~1;
    h = overlay::clamp_to_int(boost::rational_cast<double>(Wide(rect->h) * ry) * owner._scale_h) & ~1;
    if (type == SUBTITLE_BITMAP) {
        // Teletext pages fill the picture, whatever the shift and scale.
        if (owner._teletext) {
            x = y = 0;
            w = vw & ~1;
            h = vh & ~1;
        }
        // Bitmaps are converted once, here, and reused for each picture they cover. Text goes to
        // the libass track and is rendered anew for each picture in draw.
        owner.bitmap_picture(*this, rect);
    } else if (type == SUBTITLE_ASS) {
        owner.add_event(rect, start, duration_ms);
    }
}

SubOverlay::Subtitle::SubtitleRect::~SubtitleRect() {
    // av_image_alloc puts the planes in one block that starts at data[0], so one call frees them
    // together.
    av_freep(&data[0]);
}

void SubOverlay::bitmap_picture(Subtitle::SubtitleRect& r, const AVSubtitleRect* rect) {
    // A rect that comes to nothing, or holds no bitmap, draws nothing.
    if (r.w <= 0 || r.h <= 0 || rect->w <= 0 || rect->h <= 0 || !rect->data[0] || !rect->data[1])
        return;
    // Scales to the final size and turns palette colours into YUV with alpha in one pass, so draw
    // has nothing left but the blending.
    Scaler sws(sws_getContext(rect->w, rect->h, AV_PIX_FMT_PAL8, r.w, r.h, AV_PIX_FMT_YUVA420P, SWS_BICUBIC, nullptr,
                              nullptr, nullptr));
    if (!sws)
        return;
    if (av_image_alloc(r.data, r.linesize, r.w, r.h, AV_PIX_FMT_YUVA420P, 1) < 0)
        throw std::bad_alloc();
    // The scaler reads a whole palette; the decoder may have fewer colours.
    uint32_t palette[256] = {};
    // The count is clamped to the table, at 4 bytes a colour. Entries the decoder did not give
    // stay zero, which is transparent.
    std::memcpy(palette, rect->data[1], static_cast<size_t>(std::clamp(rect->nb_colors, 0, 256)) * 4);
    const uint8_t* src[4] = {rect->data[0], reinterpret_cast<const uint8_t*>(palette), nullptr, nullptr};
    int const src_lines[4] = {rect->linesize[0], 0, 0, 0};
    sws_scale(sws.get(), src, src_lines, 0, rect->h, r.data, r.linesize);
}

void SubOverlay::add_event(const AVSubtitleRect* rect, command::ts_type start, uint32_t duration_ms) {
    if (!rect->ass)
        return;
    // Track times are milliseconds; draw converts the picture's time the same way, so the two can
    // be compared.
    int64_t const ms = av_rescale_q(start, tsconvert::to_av(_v_stream->tb()), AVRational{1, 1000});
    ass_process_chunk(_ass.track.get(), rect->ass, static_cast<int>(std::strlen(rect->ass)), ms, duration_ms);
}

void SubOverlay::draw(const command::MediaPacket* pkt) {
    auto copy = PictureCopy::make(*pkt, *video_of(pkt), _out_stream);
    // Without a matching picture there is nowhere to draw, but the picture still goes on so that
    // the video has no gap.
    if (!copy) {
        utility::logger::log(log_suboverlay, WARNING, name(), ": picture of ", pkt->data().second,
                             " bytes does not match the ", _out_stream->width(), "x", _out_stream->height(),
                             " stream, passed on undrawn");
        pass_command(new DelegatePacket(pkt, _out_stream));
        return;
    }
    if (_current_sub.format != 0) {
        int64_t const t = av_rescale_q(pkt->dts(), tsconvert::to_av(_v_stream->tb()), AVRational{1, 1000});
        ASS_Image* img;
        {
            std::lock_guard lock(_mx);
            // The images belong to the renderer and hold until its next rendering, so they are
            // blended before this method returns.
            img = ass_render_frame(_ass.renderer.get(), _ass.track.get(), t, nullptr);
        }
        overlay_ass_image(copy->data, copy->linesize, img);
    } else {
        // Rects that got no bitmap have a null data[0] and are passed over.
        for (auto const& r : _current_sub.rects)
            if (r->data[0])
                overlay::transparent_overlay(copy->data, copy->linesize, _out_stream->pix_fmt(),
                                             static_cast<int>(_out_stream->width()),
                                             static_cast<int>(_out_stream->height()), r->data, r->linesize,
                                             AV_PIX_FMT_YUVA420P, r->w, r->h, r->x, r->y);
    }
    pass_command(copy->picture);
}

// Flattens the images into one picture, scales that and blends it once, so that glyphs, outlines
// and shadows are stretched together. A null list means that nothing shows at this time.
void SubOverlay::overlay_ass_image(uint8_t** dst_data, int* dst_linesize, const ASS_Image* img) {
    if (!img)
        return;
    int const vw = static_cast<int>(_out_stream->width());
    int const vh = static_cast<int>(_out_stream->height());
    // Starts inside out and grows to the box around the images: spans of 100 to 300 and 250 to 400
    // give 100 to 400.
    int left = vw, top = vh, right = 0, bottom = 0;
    for (auto const* i = img; i; i = i->next) {
        left = std::min(left, i->dst_x);
        top = std::min(top, i->dst_y);
        right = std::max(right, i->dst_x + i->w);
        bottom = std::max(bottom, i->dst_y + i->h);
    }
    int const w0 = right - left;
    int const h0 = bottom - top;
    if (w0 <= 0 || h0 <= 0)
        return;
    auto const rgba = compose(img, left, top, w0, h0);
    double const sw = _scale_w;
    double const sh = _scale_h;
    // A scale of 0 counts as none. The low bit is cleared for the chroma planes: 301 at scale 1
    // becomes 300, and a box 1 pixel wide vanishes and is not drawn.
    int const w = (sw != 0 ? overlay::clamp_to_int(w0 * sw) : w0) & ~1;
    int const h = (sh != 0 ? overlay::clamp_to_int(h0 * sh) : h0) & ~1;
    if (w <= 0 || h <= 0)
        return;
    Scaler sws(
        sws_getContext(w0, h0, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUVA420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws)
        return;
    uint8_t* pic[4];
    int pic_lines[4];
    if (av_image_alloc(pic, pic_lines, w, h, AV_PIX_FMT_YUVA420P, 1) < 0)
        throw std::bad_alloc();
    // Frees the planes on the way out, also when something below throws.
    Image const owned(pic[0]);
    const uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
    int const src_lines[4] = {w0 * 4, 0, 0, 0};
    sws_scale(sws.get(), src, src_lines, 0, h0, pic, pic_lines);
    // The upper left corner is moved by the shift but not by the scale, so stretched text grows to
    // the right and downwards.
    overlay::transparent_overlay(dst_data, dst_linesize, _out_stream->pix_fmt(), vw, vh, pic, pic_lines,
                                 AV_PIX_FMT_YUVA420P, w, h, overlay::clamp_to_int(static_cast<double>(left) + _shift_x),
                                 overlay::clamp_to_int(static_cast<double>(top) + _shift_y));
}

void SubOverlay::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    // Held for the whole command, so it may wait for a rendering in progress.
    std::lock_guard lock(_mx);
    utility::http::Response r;
    r.setStatus(200, "OK");
    // "x" (or "w") is taken before "y" (or "h"); a command that takes neither is refused.
    bool taken = true;
    if (command == "on" || command == "off") {
        _overlay = command == "on";
    } else if (command == "state") {
        r.setHeader("Content-Type", "text/plain");
        r.send(_overlay ? "subtitles: on" : "subtitles: off");
    } else if (command == "set_scale") {
        bool const w = take_scale(*srv, "w", _scale_w);
        // The call stands before || w so that h is read even when w was already taken.
        taken = take_scale(*srv, "h", _scale_h) || w;
    } else if (command == "set_shift" || command == "shift") {
        // shift adds to the present values, set_shift replaces them.
        bool const add = command == "shift";
        bool const x = take_shift(*srv, "x", _shift_x, add);
        taken = take_shift(*srv, "y", _shift_y, add) || x;
    } else {
        return Filter::on_http(srv);
    }
    if (!taken) {
        // Nothing has been sent yet on this path, so the 200 set above can still be replaced.
        r.setStatus(400, "Bad Request");
        r.setHeader("Content-Type", "text/plain");
        r.send(command == "set_scale" ? "w or h must be a positive number\n" : "x or y must be a whole number\n");
    }
    srv->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
