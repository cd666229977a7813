// Overlay: draws a still or animated picture (a channel logo) over every decoded frame of a video stream.
#include "tessaline/pngoverlay.hpp"

#include <cmath>
#include <sstream>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "tessaline/httpanswer.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/overlay_blend.hpp"
#include "tessaline/overlay_position.hpp"
#include "tessaline/picturecopy.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/async.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Draws a picture over passing video and sends the result on as a stream under this module's own
// name. A video description has to come first: it builds _vsi, stores the stream's size and fits
// the picture to it. After that a video picture is either just moved to _vsi or copied and drawn
// on, and the animation's count moves by one for each copy. HTTP commands change the same state,
// so _mx guards it, and messages are passed on after the lock is released. Any one of _delegate,
// _unfit and a false _enabled stops the drawing.
utility::logger::category log_pngoverlay("pngoverlay");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

void refuse(utility::http::Response& r, char const* reason) {
    r.setStatus(400, "Bad Request");
    r.setHeader("Content-Type", "text/plain");
    r.send(reason);
}

void answer_ok(const boost::shared_ptr<utility::http::Server>& srv, std::optional<std::string> const& text = {}) {
    http_answer(srv, 200, "OK", text);
}

}  // namespace

Overlay::Overlay(Settings settings)
    : _pic_w(settings.width),
      _pic_h(settings.height),
      _x_shift_d(settings.x_shift),
      _y_shift_d(settings.y_shift),
      _transparent(settings.transparent),
      _enabled(settings.enabled),
      _plug_dir(std::move(settings.plug_dir)) {
    try {
        _picture = std::make_unique<Picture>(settings.png_uri, true, AV_PIX_FMT_NONE, 0, 0);
    } catch (std::exception const&) {
        utility::logger::log(log_pngoverlay, INFO, "Can't open source from ", settings.png_uri,
                             " , continuing without overlaying");
        // With _delegate set, overlaid turns back before it would use the null _picture;
        // install_picture clears the flag once a picture is there.
        _delegate = true;
    }
    // -1 marks a still picture, which has no count to run down. Zero makes current_frame work out
    // how long the present frame stays.
    if (_picture && _picture->nb_frames() == 1)
        _nb_show = -1;
}

void Overlay::default_handler(const MessageBase* m) {
    pass_command(m);
}

void Overlay::handler(const command::VideoStreamInfo* si) {
    // describe holds _mx only while it builds the message, so what pass_command sets off runs
    // without the lock.
    pass_command(describe(si));
}

boost::intrusive_ptr<const command::VideoStreamInfoImpl> Overlay::describe(const command::VideoStreamInfo* si) {
    std::lock_guard lock(_mx);
    utility::logger::log(log_pngoverlay, NOTICE, "handler:", *si);
    auto const extradata = si->extradata();
    // _vsi, _w and _h have to be set before resize runs: goal_size gives no size without _vsi and
    // takes fractions of _w and _h.
    _vsi = new command::VideoStreamInfoImpl(si->channel(), name(), si->codec(), si->bitrate(), si->tb(),
                                            std::string(extradata.first, extradata.second), si->width(), si->height(),
                                            si->fps(), si->aspect(), si->pix_fmt(), si->metadata(), si->av_params(),
                                            si->hw_frames_ctx());
    _w = static_cast<int>(si->width());
    _h = static_cast<int>(si->height());
    // The positions are resolved again from the configured values on each description, so a
    // percentage follows a change of the stream's size.
    _x_shift = overlay::resolve_position(_x_shift_d, _w);
    _y_shift = overlay::resolve_position(_y_shift_d, _h);
    try {
        resize();
        _unfit = false;
    } catch (std::exception const& e) {
        // A size that cannot be had on this stream leaves the pictures undrawn, not the
        // job ended; a new size, picture or stream description tries again.
        utility::logger::log(log_pngoverlay, WARNING, name(), ": can't fit the picture to ", _w, "x", _h, " (",
                             e.what(), "), continuing without overlaying");
        _unfit = true;
    }
    return _vsi;
}

// Works out the picture's size in stream pixels, or nothing before the first description. For each
// side 0 means "follow from the other side", a value above 1 is pixels, and anything else is a
// fraction of the stream's side, so exactly 1 is its full width or height. With both at 0 the
// picture keeps its own size, its width corrected for the pixel shapes.
std::optional<std::pair<int, int>> Overlay::goal_size(Picture const& picture) const {
    if (!_vsi)
        return std::nullopt;
    double const ow = picture.orig_width();
    double const oh = picture.orig_height();
    // An unknown sample aspect ratio (0) counts as square pixels.
    auto const s = _vsi->aspect().numerator() == 0 ? command::rational_type(1) : _vsi->aspect();
    // The factor from picture pixels to stream pixels across: a square-pixel picture on a stream
    // with aspect 16/15 gets 15/16, so 96 pixels become 90 and look as wide as before.
    double const ratio = boost::rational_cast<double>(picture.orig_aspect() / s);
    double const sar = boost::rational_cast<double>(s);
    double const dar = ow / oh;
    double const W = _w;
    double const H = _h;
    auto const T = [](double v) { return overlay::clamp_to_int(v); };
    if (_pic_w == 0 && _pic_h == 0)
        return std::pair{T(ow * ratio), T(oh)};
    if (_pic_h == 0) {
        // A fraction is already measured in stream pixels and so is not multiplied by ratio. With
        // square pixels in the picture, 200x100 in size, and _pic_w 0.125 on a 720 wide stream of
        // aspect 16/15, w is 90 and the height 16/15 * 90 / 2 = 48.
        int const w = T(_pic_w > 1.0 ? _pic_w * ratio : _pic_w * W);
        return std::pair{w, T(sar * w / dar)};
    }
    if (_pic_w == 0) {
        int const h = T(_pic_h > 1.0 ? _pic_h : _pic_h * H);
        // The height leads here: h times the picture's own proportion gives its width, and ratio
        // turns that into stream pixels. For a 200x100 picture, h = 48 and ratio 15/16 give 90.
        return std::pair{T(ratio * (h * dar)), h};
    }
    return std::pair{T(_pic_w > 1.0 ? _pic_w * ratio : _pic_w * W), T(_pic_h > 1.0 ? _pic_h : _pic_h * H)};
}

// Does nothing before the first description; describe fits the picture then. The alpha plane is
// kept only for transparent drawing, which matches the draw function overlaid picks by the same
// flag.
void Overlay::fit(Picture& picture) const {
    if (auto const goal = goal_size(picture))
        picture.resize(goal->first, goal->second, _transparent ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P);
}

void Overlay::resize() {
    if (_picture)
        fit(*_picture);
}

// Goes back to the first frame. A count of 0 lets current_frame work out that frame's time anew,
// while a still picture gets its endless -1 again.
void Overlay::restart_animation() {
    _current_frame = 0;
    _nb_show = _picture && _picture->nb_frames() == 1 ? -1 : 0;
}

// Takes no lock itself; switch_state calls it with _mx held. Setting the state it already has does
// nothing, so a repeated "on" does not throw a running animation back to its start.
void Overlay::setEnabled(bool enabled) {
    utility::logger::log(log_pngoverlay, VERBOSE, "Setting overlay enabled ", name(), ": ", enabled ? 1 : 0);
    if (enabled == _enabled)
        return;
    if (_picture && enabled)
        restart_animation();
    _enabled = enabled;
}

void Overlay::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_pngoverlay, DEBUG, "handler:", *pkt);
    pass_command(overlaid(pkt));
}

void Overlay::handler(const command::MediaFrame* frame) {
    utility::logger::log(log_pngoverlay, DEBUG, "handler:", *frame);
    pass_command(overlaid(frame));
}

// Used where nothing is drawn: the picture still has to belong to _vsi, the stream that was
// announced in place of the incoming one.
Overlay::MessagePtr Overlay::relabelled(const command::MediaPacket* pkt) const {
    return new details::PngDelegate(_vsi, pkt);
}

Overlay::MessagePtr Overlay::relabelled(const command::MediaFrame* frame) const {
    return new command::MediaFrame(_vsi, frame->get_frame());
}

// Pictures come as raw pictures or as decoded frames; each leaves in the form it came in.
template <class Picture>
Overlay::MessagePtr Overlay::overlaid(const Picture* pic) {
    // Covers the whole choice and the drawing, so that a command cannot exchange the picture or
    // its size between current_frame and the draw call.
    std::lock_guard lock(_mx);
    auto const* in = video_of(pic->stream().get());
    // Other streams' pictures, and pictures ahead of any description, are not ours.
    if (!in || !_vsi)
        return pic;
    // When _delegate is false there is a _picture, which current_frame relies on.
    if (!_enabled || _delegate || _unfit)
        return relabelled(pic);
    auto const frame = current_frame();
    // Setting _delegate spares the following pictures the same fruitless search; a newly installed
    // picture clears it.
    if (!frame) {
        _delegate = true;
        utility::logger::log(log_pngoverlay, INFO, "Picture's frames are too short, cancel overlaying");
        return relabelled(pic);
    }
    // A picture of a format not drawn on is copied all the same, told once.
    bool const draws = drawable(format_of(*pic, *in));
    // Drawing goes into a copy because the incoming message is const and may be held elsewhere
    // too.
    auto copy = PictureCopy::make(*pic, *in, _vsi);
    if (!copy) {
        utility::logger::limited(log_pngoverlay, WARNING, name(), ": a picture that does not match its ", in->width(),
                                 "x", in->height(), " stream passed on undrawn");
        return relabelled(pic);
    }
    auto const draw_picture = _transparent ? overlay::transparent_overlay : overlay::opaque_overlay;
    if (draws)
        draw_picture(copy->data, copy->linesize, format_of(*pic, *in), _w, _h, frame->data, frame->linesize,
                     static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, _x_shift, _y_shift);
    // Runs for undrawable formats as well, so the animation keeps pace with the video. Pictures
    // passed on by the earlier returns do not count.
    advance();
    return copy->picture;
}

AVPixelFormat Overlay::format_of(const command::MediaPacket&, const command::VideoStreamInfo& in) {
    // A packet holds bare picture data, so its format can only come from the stream's description.
    return in.pix_fmt();
}

AVPixelFormat Overlay::format_of(const command::MediaFrame& frame, const command::VideoStreamInfo&) {
    // A decoded frame names its own format, and that one is used even if the description says
    // another.
    return static_cast<AVPixelFormat>(frame.get_frame()->format);
}

bool Overlay::drawable(AVPixelFormat fmt) {
    if (overlay::drawable(fmt))
        return true;
    // The last refused format is remembered, so a run of pictures in one format warns once; a
    // change to another refused format warns again.
    if (std::exchange(_undrawn_told, fmt) != fmt) {
        char const* const text = av_get_pix_fmt_name(fmt);
        std::string const format = text ? text : "an unknown format";
        AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(fmt);
        // Pictures on a hardware surface get different advice from those in a software format that
        // is not drawn on.
        bool const surface = desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
        utility::logger::log(
            log_pngoverlay, WARNING, "pngoverlay ", name(), ": pictures in ", format, " are passed undrawn: ",
            surface ? "decode in software in front" : "put an ImageResampler with colorspace yuv420p in front");
    }
    return false;
}

// Returns the frame to draw and, when _nb_show is 0, first sets for how many video pictures it
// stays. At 25 fps a frame of 0.2 s gives 5, while one of 0.01 s gives 0.25, rounds to 0 and is
// skipped. Needs _picture and _vsi, which overlaid has checked, and _mx held.
std::shared_ptr<AVFrame> Overlay::current_frame() {
    auto frame = _picture->get_frame(_current_frame);
    for (int skipped = 0; _nb_show == 0; ++skipped) {
        // As many skips as there are frames means that each was tried and rounds to nothing;
        // without this stop the loop would go round for ever.
        if (skipped == _picture->nb_frames())
            return nullptr;
        double const seconds = static_cast<double>(frame->pkt_duration) * boost::rational_cast<double>(_picture->tb());
        _nb_show = overlay::clamp_to_int(std::round(boost::rational_cast<double>(_vsi->fps()) * seconds));
        if (_nb_show != 0)
            break;
        _current_frame = (_current_frame + 1) % _picture->nb_frames();
        frame = _picture->get_frame(_current_frame);
    }
    return frame;
}

// Counts one shown picture. When the count reaches 0 the next frame is chosen, with the first
// following the last, and that 0 makes current_frame work out the new frame's time. A still
// picture's -1 is left alone.
void Overlay::advance() {
    if (_nb_show != -1 && --_nb_show == 0)
        _current_frame = (_current_frame + 1) % _picture->nb_frames();
}

void Overlay::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_pngoverlay, NOTICE, "handler:", *eos);
    MessagePtr out = eos;
    {
        std::lock_guard lock(_mx);
        // The end has to name the stream that was announced here, not the incoming one. Without a
        // description, or for other kinds of stream, the message goes on as it came.
        if (_vsi && is_video(eos->stream().get()))
            out = new command::EndOfStream(_vsi.get());
    }
    pass_command(out);
}

void Overlay::handler(const command::Stop* stop) {
    utility::logger::log(log_pngoverlay, NOTICE, "handler:", *stop);
    pass_command(stop);
}

// The callers save after a change has been accepted, so a refused command leaves the saved
// settings as they were.
void Overlay::save(std::initializer_list<std::pair<char const*, std::string>> keys) const {
    flowassembler::ModuleConfig config(name());
    for (auto const& [key, value] : keys)
        config._ptree->put(key, value);
    config.save();
}

void Overlay::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    // These two and "png" are sent off before the lock below, because switch_state and
    // install_picture take _mx themselves.
    if (command == "on" || command == "off")
        return switch_state(srv, command == "on");
    if (command == "png")
        return load_picture(srv);
    std::unique_lock lock(_mx);
    if (command == "png_uri")
        return answer_ok(srv, _picture && !_picture->uri().empty() ? _picture->uri() : "Picture is not set");
    if (command == "getstate")
        return answer_ok(srv, _enabled ? "logo on" : "logo off");
    if (command == "getshifts")
        return answer_ok(srv, shifts_report());
    if (command == "getsize")
        return answer_ok(srv, size_report());
    utility::http::Response r;
    if (command == "setshifts")
        set_shifts(srv, r);
    else if (command == "setsize")
        set_size(srv, r);
    else
        return Filter::on_http(srv);
    srv->send_response(&r);
}

void Overlay::switch_state(const boost::shared_ptr<utility::http::Server>& srv, bool on) {
    std::lock_guard lock(_mx);
    setEnabled(on);
    answer_ok(srv, on ? "logo on" : "logo off");
    save({{"state", on ? "on" : "off"}});
}

void Overlay::load_picture(const boost::shared_ptr<utility::http::Server>& srv) {
    auto const uri = srv->arg("uri");
    if (!uri)
        return answer_ok(srv);
    // A picture is opened by command only from below the configured directory, so with none set
    // each request that names a uri is refused.
    if (!_plug_dir)
        return http_answer(srv, 403, "Forbidden", PlugDir::refusal_without_dir());
    auto const path = _plug_dir->resolve(*uri);
    if (!path) {
        utility::logger::log(log_pngoverlay, WARNING, name(), ": picture ", *uri, " is not in ",
                             _plug_dir->dir().string(), ", refused");
        return http_answer(srv, 403, "Forbidden", _plug_dir->refusal_of(*uri));
    }
    // Decoding can take long: it runs on a worker, and the picture is installed back on
    // the event loop.
    auto const decoded = std::make_shared<std::unique_ptr<Picture>>();
    // Held by the callback so that this module still exists when the decoding ends, however long
    // that takes.
    auto const self = this->self<Overlay>();
    std::string const file = path->string();
    std::string const given = *uri;
    // Serves both ways to fail, an error while decoding and a picture that does not fit the
    // stream. In both the previous picture stays in use.
    auto const refuse_picture = [srv, given](std::string const& why) {
        utility::logger::log(log_pngoverlay, INFO, "Can't open source ", given, ", continuing with previous picture");
        http_answer(srv, 400, "Bad Request", "cannot use " + given + ": " + why + "\n");
    };
    utility::async::schedule(
        [decoded, file] { *decoded = std::make_unique<Picture>(file, true, AV_PIX_FMT_NONE, 0, 0, true); },
        [self, srv, decoded, file, refuse_picture] {
            if (auto const why = self->install_picture(std::move(*decoded), file))
                return refuse_picture(*why);
            answer_ok(srv);
        },
        refuse_picture);
}

// Returns the reason for a refusal, or nothing on success. The new picture is fitted before it
// replaces the old one, so a failure leaves the old picture and its flags untouched.
std::optional<std::string> Overlay::install_picture(std::unique_ptr<Picture> picture, std::string const& uri) {
    std::lock_guard lock(_mx);
    try {
        fit(*picture);
    } catch (std::exception const& e) {
        return std::string(e.what());
    }
    _picture = std::move(picture);
    _delegate = false;
    _unfit = false;
    restart_animation();
    // The resolved path is saved, not the name the request gave.
    save({{"png_uri", uri}});
    return std::nullopt;
}

void Overlay::set_shifts(const boost::shared_ptr<utility::http::Server>& srv, utility::http::Response& r) {
    auto const x_text = srv->arg("x");
    auto const y_text = srv->arg("y");
    auto const x = overlay::read_http_position(x_text);
    auto const y = overlay::read_http_position(y_text);
    if (!x || !y) {
        refuse(r, "x and y must be pixels or percentages\n");
        return;
    }
    // Given now in pixels unless in percent; the stored value is resolved by the general
    // rule at the next stream description.
    auto const pixels = [](std::string const& text, double value, int size) {
        return overlay::clamp_to_int(text.back() == '%' ? size * value : value);
    };
    _x_shift_d = *x;
    _y_shift_d = *y;
    // Takes effect from the next picture. With a 1920 wide stream, "5%" read as 0.05 gives 96,
    // while "96" is used as it is.
    _x_shift = pixels(*x_text, *x, _w);
    _y_shift = pixels(*y_text, *y, _h);
    save({{"x_shift", *x_text}, {"y_shift", *y_text}});
    r.setStatus(200, "OK");
}

void Overlay::set_size(const boost::shared_ptr<utility::http::Server>& srv, utility::http::Response& r) {
    auto const w_text = srv->arg("width");
    auto const h_text = srv->arg("height");
    auto const w = overlay::read_http_position(w_text);
    auto const h = overlay::read_http_position(h_text);
    char const* const unusable =
        "width and height must be pixels or fractions giving a picture of at least one pixel\n";
    if (!w || !h)
        return refuse(r, unusable);
    // goal_size and resize read the members, so the new values go in first; the old ones are kept
    // to be put back on refusal.
    double const old_w = std::exchange(_pic_w, *w);
    double const old_h = std::exchange(_pic_h, *h);
    // A size that comes to nothing is refused before it can reach the picture.
    auto const goal = _picture ? goal_size(*_picture) : std::nullopt;
    // Without a picture or a description there is no goal to check. The size is then accepted and
    // applied once both are there.
    bool fitted = !goal || (goal->first > 0 && goal->second > 0);
    if (fitted) {
        try {
            resize();
        } catch (std::exception const&) {
            fitted = false;
        }
    }
    if (!fitted) {
        _pic_w = old_w;
        _pic_h = old_h;
        return refuse(r, unusable);
    }
    // The picture now fits, so drawing resumes if an earlier size had stopped it.
    _unfit = false;
    save({{"png_width", *w_text}, {"png_height", *h_text}});
    r.setStatus(200, "OK");
}

std::string Overlay::shifts_report() const {
    if (!_vsi)
        return {};
    std::ostringstream os;
    // Shows the pixels in use and their share of the stream: 96 on a width of 1920 reads as
    // "x=96(5%)". The _vsi check above also keeps _w and _h from being used before a description
    // has set them.
    os << "x=" << _x_shift << "(" << _x_shift * 100.0 / _w << "%), y=" << _y_shift << "(" << _y_shift * 100.0 / _h
       << "%)";
    return os.str();
}

std::string Overlay::size_report() const {
    if (!_vsi || !_picture)
        return {};
    std::ostringstream os;
    os << "width=" << _picture->width() << "(" << _picture->width() * 100.0 / _w << "%), height=" << _picture->height()
       << "(" << _picture->height() * 100.0 / _h << "%)";
    return os.str();
}

}  // namespace zq::korvalis::tessaline
