// StreamsOverlay: composes the pictures of several streams onto one canvas as a new video stream.
#include "tessaline/streamsoverlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/httpanswer.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/overlay_position.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_streamsoverlay("overlay");

using utility::logger::DEBUG;
using utility::logger::NOTICE;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

// write() waits this many seconds for a stream with an empty queue, counted from its _last_recv;
// once they have passed, frames are composed without it.
constexpr int silence_limit_sec = 10;
// Extra patience for a stream that has yet to send its first picture: addStream sets _last_recv
// this far ahead, so the silence starts at -20 and reaches the limit of 10 after 30 seconds.
constexpr int first_wait_sec = 20;

// The fraction is cut before the range is applied: 76.9 gives 76, -3.2 gives 0 and 284.8 gives
// 255.
uint8_t clamp_byte(double v) {
    return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
}

// A yuv420p picture stored tightly: Y, then U and V at half size rounded up.
struct Planes {
    // Works out the plane pointers without owning the memory, which must outlive them. A 5x3
    // picture has 15 bytes of Y and chroma planes of 3x2, so u starts at 15, v at 21, and the
    // whole takes 27 bytes.
    Planes(uint8_t* base, int w, int h)
        : cw((w + 1) / 2),
          ch((h + 1) / 2),
          y(base),
          u(base + static_cast<ptrdiff_t>(w) * h),
          v(u + static_cast<ptrdiff_t>(cw) * ch),
          w(w),
          h(h) {}

    // Kept ahead of the pointers: members are initialised in the order they are declared, and v is
    // computed from cw and ch.
    int cw, ch;
    uint8_t *y, *u, *v;
    int w, h;
};

// One axis of an opaque copy clipped to the canvas: canvas start, picture start, length.
struct Span {
    // A len of zero or less means that picture and canvas do not meet on this axis.
    int dst, src, len;
};

// With a canvas of 8, a picture of 10 at -3 gives {0, 3, 7}: three samples are skipped and seven
// copied. A picture of 10 at 6 gives {6, 0, 2}, and at 9 the length is -1.
Span clip(int at, int size, int limit) {
    if (at >= 0)
        return {at, 0, std::min(size, limit - at)};
    return {0, -at, std::min(size + at, limit)};
}

// Copies the picture onto the canvas at (x, y), cut at the canvas edges.
void copy_picture(Planes const& canvas, Planes const& pic, int x, int y) {
    Span const cols = clip(x, pic.w, canvas.w);
    Span const rows = clip(y, pic.h, canvas.h);
    // A negative length turned into size_t would make memcpy run far past both pictures.
    if (cols.len <= 0 || rows.len <= 0)
        return;
    // Rows are copied one by one because the two pictures have strides of their own, equal to
    // their widths.
    for (int r = 0; r < rows.len; ++r)
        std::memcpy(canvas.y + static_cast<ptrdiff_t>(rows.dst + r) * canvas.w + cols.dst,
                    pic.y + static_cast<ptrdiff_t>(rows.src + r) * pic.w + cols.src, static_cast<size_t>(cols.len));
    // Chroma starts at half the luma start, rounded down, so a picture at an odd place has its
    // colour on the chroma sample that covers its first pixel: luma column 5 goes to chroma column
    // 2.
    int const cdx = cols.dst / 2, csx = cols.src / 2, cdy = rows.dst / 2, csy = rows.src / 2;
    // Half the length is rounded up to cover an odd last pixel, and the other two bounds keep the
    // copy inside both planes. An 8 wide picture entered at column 3 copies 5 luma samples and
    // min(3, 4 - 1) = 3 chroma samples.
    int const ccols = std::min({(cols.len + 1) / 2, canvas.cw - cdx, pic.cw - csx});
    int const crows = std::min({(rows.len + 1) / 2, canvas.ch - cdy, pic.ch - csy});
    for (int r = 0; r < crows; ++r) {
        std::memcpy(canvas.u + static_cast<ptrdiff_t>(cdy + r) * canvas.cw + cdx,
                    pic.u + static_cast<ptrdiff_t>(csy + r) * pic.cw + csx, static_cast<size_t>(ccols));
        std::memcpy(canvas.v + static_cast<ptrdiff_t>(cdy + r) * canvas.cw + cdx,
                    pic.v + static_cast<ptrdiff_t>(csy + r) * pic.cw + csx, static_cast<size_t>(ccols));
    }
}

// The "streams" child of the configuration named exactly name (stream names hold dots,
// so no path is parsed), made when absent.
boost::property_tree::ptree& stream_config(boost::property_tree::ptree& module, std::string const& name) {
    auto streams = module.find("streams");
    auto& section = streams == module.not_found() ? module.push_back({"streams", {}})->second : streams->second;
    // find looks for the key among the direct children and reports absence with not_found(), not
    // end().
    auto entry = section.find(name);
    return entry == section.not_found() ? section.push_back({name, {}})->second : entry->second;
}

// Seventeen digits are enough to give back the same double, so rounding shows where there is some:
// 0.25 gives 25, but 0.07 gives 7.0000000000000009.
std::string percent(double fraction) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", fraction * 100);
    return text;
}

}  // namespace

// Both sizes are rounded up to a multiple of 8 (1918 becomes 1920), so the chroma planes are exact
// halves. The first background is black, packed as setBackgroundColor packs it: Y in bits 16 to
// 23, U below it, V lowest.
StreamsOverlay::StreamsOverlay(int width, int height)
    : _yuv(0 << 16 | 128 << 8 | 128), _width((width + 7) / 8 * 8), _height((height + 7) / 8 * 8) {}

// Keeps the pixels, resolved against the rounded canvas size, next to the values as given, which
// getshifts needs to report a percentage.
StreamsOverlay::Position StreamsOverlay::place(double x, double y) const {
    return {overlay::resolve_position(x, _width), overlay::resolve_position(y, _height), x, y};
}

// A stream is listed twice: _streamMap finds it by name for incoming pictures and commands, and
// _streams gives the drawing order, where a later stream covers an earlier one.
void StreamsOverlay::addStream(const std::string& name, double x, double y) {
    std::lock_guard lock(_mx);
    auto stream = std::make_shared<Stream>();
    stream->_name = name;
    stream->_pos = place(x, y);
    stream->_last_recv = std::time(nullptr) + first_wait_sec;
    _streamMap[name] = stream;
    _streams.push_back(std::move(stream));
}

// The place is read when a frame is composed, so it also applies to pictures already queued. False
// means that the name is not on the canvas.
bool StreamsOverlay::setShifts(const std::string& name, double x, double y) {
    std::lock_guard lock(_mx);
    auto it = _streamMap.find(name);
    if (it == _streamMap.end())
        return false;
    it->second->_pos = place(x, y);
    return true;
}

// Returns the place by value, so the caller can read it after _mx is let go. A stream that was
// removed but still has pictures to draw is no longer found here.
std::optional<StreamsOverlay::Position> StreamsOverlay::position(const std::string& name) const {
    std::lock_guard lock(_mx);
    auto it = _streamMap.find(name);
    if (it == _streamMap.end())
        return std::nullopt;
    return it->second->_pos;
}

// Pure red (ff0000) shows both cut and clamp: Y is 76.245 and becomes 76, U is 90.48 and becomes
// 90, V is 284.8 and becomes 255.
void StreamsOverlay::setBackgroundColor(int rgb) {
    double const r = (rgb >> 16) & 0xff;
    double const g = (rgb >> 8) & 0xff;
    double const b = rgb & 0xff;
    auto const y = clamp_byte(0.299 * r + 0.587 * g + 0.114 * b);
    auto const u = clamp_byte(0.436 * b + (-0.14713 * r - 0.28886 * g) + 128);
    auto const v = clamp_byte(0.615 * r - 0.51499 * g - 0.10001 * b + 128);
    // The three components share one word; compose_frame copies it once and fills its three planes
    // from that copy.
    _yuv = static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(u) << 8 | v;
    _rgb = rgb;
}

// The colour as it was set: taken back from the canvas's YUV it would not be the same.
int StreamsOverlay::getBackgroundColor() const {
    return _rgb;
}

// Tells whether Planes can be laid over the packet: yuv420p, with at least the bytes of a picture
// without row padding (alignment 1). Other formats leave size at -1, and FFmpeg answers impossible
// dimensions with a negative size, so both fail the same test. Extra bytes at the end do no harm.
bool StreamsOverlay::drawable(Stream& stream, const command::MediaPacket* pkt) const {
    auto const* v = video_of(pkt);
    int const size = v && v->pix_fmt() == AV_PIX_FMT_YUV420P
                         ? av_image_get_buffer_size(AV_PIX_FMT_YUV420P, static_cast<int>(v->width()),
                                                    static_cast<int>(v->height()), 1)
                         : -1;
    if (size > 0 && pkt->data().second >= static_cast<size_t>(size))
        return true;
    // The flag is set on the first bad picture, so a stream of them logs one warning and not one
    // per picture.
    if (!std::exchange(stream._warned, true))
        utility::logger::log(log_streamsoverlay, WARNING, name(), ": pictures of ", stream._name,
                             " are not whole yuv420p pictures, dropped");
    return false;
}

void StreamsOverlay::default_handler(const MessageBase* m) {
    if (goes_by<command::VideoStreamInfo>(*m))
        pass_command(m);
}

void StreamsOverlay::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_streamsoverlay, DEBUG, "handler: ", *pkt);
    if (goes_by<command::VideoStreamInfo>(*pkt))
        return pass_command(pkt);
    auto const* v = video_of(pkt);
    if (!v)
        return;
    // take queues the picture and composes what is due under _mx; the results are passed on after
    // it returns, when the lock is free again.
    take(v->name(), pkt);
    send_outbox();
}

void StreamsOverlay::handler(const command::MediaFrame* frame) {
    if (goes_by<command::VideoStreamInfo>(*frame))
        return pass_command(frame);
    // A frame is packed into a packet and then goes the same way as one; if no packet comes of it,
    // the frame is dropped.
    if (auto const pkt = packed_picture(*frame, name()))
        handler(pkt.get());
}

// Holds _mx throughout, since the event loop may change the lists meanwhile. Pictures of a name
// not in _streamMap are dropped, which includes late ones of a stream that is already removed.
void StreamsOverlay::take(const std::string& name, const command::MediaPacket* pkt) {
    std::lock_guard lock(_mx);
    auto it = _streamMap.find(name);
    if (it == _streamMap.end() || !drawable(*it->second, pkt))
        return;
    auto& stream = *it->second;
    stream._packetQueue.emplace_back(pkt);
    // A stream that had been left out for its silence counts again from this picture on, and
    // write() waits for it once more.
    stream._ignored = false;
    stream._last_recv = std::time(nullptr);
    // Must come before write(), because compose_frame needs _ctx, _ts and _f_dur.
    if (!_ctx)
        make_output(pkt);
    if (utility::logger::getlevel(log_streamsoverlay) >= VERBOSE) {
        std::ostringstream sizes;
        for (auto const& s : _streams)
            sizes << s->_packetQueue.size() << ' ';
        utility::logger::log(log_streamsoverlay, VERBOSE, "Queue size: ", sizes.str());
    }
    write();
}

// The first accepted picture sets the frame rate, time base and start time of the output; its size
// plays no part, as the canvas has its own.
void StreamsOverlay::make_output(const command::MediaPacket* pkt) {
    auto const& first = *video_of(pkt);
    auto fps = first.fps();
    auto tb = first.tb();
    if (fps <= 0 || tb <= 0) {
        // The frame duration needs both; an unknown rate would end the job.
        utility::logger::log(log_streamsoverlay, WARNING, name(), ": stream ", first.name(), " has frame rate ", fps,
                             " and time base ", tb, ", composing at 25 frames per second in 1/90000");
        fps = 25;
        tb = command::timebase_type(1, 90000);
    }
    using Wide = boost::rational<int64_t>;
    // Ticks per frame are 1 / (tb * fps): 1/90000 at 25 frames gives 3600, at 30000/1001 it gives
    // 3003. The 64-bit terms matter below too: a 1920x1080 frame of 3110400 bytes times 30000 does
    // not fit in 32 bits.
    Wide const dur = Wide(1) / (Wide(tb.numerator(), tb.denominator()) * Wide(fps.numerator(), fps.denominator()));
    // The division drops the fraction, and a time base coarser than a frame would give 0: 1/10 at
    // 25 frames is 0.4 ticks. The floor of 1 keeps the output timestamps rising.
    _f_dur = std::max<int64_t>(dur.numerator() / dur.denominator(), 1);
    int const frame = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, _width, _height, 1);
    auto const bitrate =
        static_cast<uint32_t>(boost::rational_cast<int64_t>(Wide(frame) * Wide(fps.numerator(), fps.denominator())));
    _channel = new command::ChannelImpl(name() + " channel");
    _ctx = new command::VideoStreamInfoImpl(_channel, name(), "", bitrate, tb, "", static_cast<uint32_t>(_width),
                                            static_cast<uint32_t>(_height), fps, {0, 1}, AV_PIX_FMT_YUV420P, {},
                                            nullptr, nullptr);
    // The output clock starts at this picture and then advances by _f_dur per frame; the
    // timestamps of later pictures are not consulted.
    _ts = pkt->dts();
    utility::logger::log(log_streamsoverlay, NOTICE, "make VSI: ", *_ctx);
    // The channel goes ahead of the stream that belongs to it, and both ahead of the first frame,
    // since _outbox is sent in order.
    _outbox.push_back(_channel);
    _outbox.push_back(_ctx);
}

// What was composed under _mx leaves once it is let go.
void StreamsOverlay::send_outbox() {
    // _outbox is used without _mx here: forget, the part that runs on the event loop, does not
    // touch it.
    auto const out = std::move(_outbox);
    // A moved-from container may hold anything valid, so it is emptied explicitly before it is
    // filled again.
    _outbox.clear();
    for (auto const& m : out)
        pass_command(m);
}

// Composes the frames that are due; the caller holds _mx. A live stream without a picture holds
// the canvas back until it has been silent for silence_limit_sec. With three pictures queued in
// one stream and two in another, two frames are made and one picture stays behind.
void StreamsOverlay::write() {
    std::time_t const now = std::time(nullptr);
    bool data = false;
    for (auto const& s : _streams) {
        if (!s->_packetQueue.empty()) {
            data = true;
            continue;
        }
        auto const silent = now - s->_last_recv;
        utility::logger::log(log_streamsoverlay, VERBOSE, s->_name, " ", silent);
        // Nothing is composed yet, but a removed stream may still have to leave the lists.
        if (silent < silence_limit_sec)
            return drop_drained();
        if (!std::exchange(s->_ignored, true))
            utility::logger::log(log_streamsoverlay, VERBOSE, "ignored ", s->_name);
    }
    if (!data)
        return;
    // The loop ends because a stream with queued pictures is not ignored: take clears the flag,
    // and it is set just for empty queues. Such a stream drains in time and then counts as live
    // and empty.
    auto const live_and_empty = [](auto const& s) { return !s->_ignored && s->_packetQueue.empty(); };
    do
        compose_frame();
    while (std::none_of(_streams.begin(), _streams.end(), live_and_empty));
    // A removed stream whose last picture was just drawn has to go now, or the next write() would
    // wait for pictures that cannot come.
    drop_drained();
}

// Makes one frame: the background first, then the oldest picture of each stream that has one, in
// the order of _streams. The caller holds _mx and has made sure of _ctx.
void StreamsOverlay::compose_frame() {
    int const size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, _width, _height, 1);
    boost::intrusive_ptr<command::MediaPacketImpl> out(
        new command::MediaPacketImpl(_ctx, static_cast<size_t>(size), _ts, false, 0));
    Planes const canvas(reinterpret_cast<uint8_t*>(out->data_storage()), _width, _height);
    uint32_t const yuv = _yuv;
    std::memset(canvas.y, static_cast<int>(yuv >> 16), static_cast<size_t>(_width) * _height);
    std::memset(canvas.u, static_cast<int>((yuv >> 8) & 0xff), static_cast<size_t>(canvas.cw) * canvas.ch);
    std::memset(canvas.v, static_cast<int>(yuv & 0xff), static_cast<size_t>(canvas.cw) * canvas.ch);
    utility::logger::log(log_streamsoverlay, VERBOSE, "Overlay, time: ", _ts);
    _ts += _f_dur;
    for (auto const& s : _streams) {
        if (s->_ignored || s->_packetQueue.empty())
            continue;
        // Taken over before the pop, so the picture stays alive until it has been copied.
        auto const pkt = std::move(s->_packetQueue.front());
        s->_packetQueue.pop_front();
        auto const* v = video_of(pkt.get());
        int const w = static_cast<int>(v->width());
        int const h = static_cast<int>(v->height());
        // Planes wants a writable pointer, but copy_picture just reads from its second picture.
        Planes const pic(reinterpret_cast<uint8_t*>(const_cast<char*>(pkt->data().first)), w, h);
        // A negative place counts from the far edge: -10 on a 640 wide canvas puts a 100 wide
        // picture at 530, leaving 10 pixels to its right.
        int const x = s->_pos.x >= 0 ? s->_pos.x : s->_pos.x + _width - w;
        int const y = s->_pos.y >= 0 ? s->_pos.y : s->_pos.y + _height - h;
        copy_picture(canvas, pic, x, y);
    }
    _outbox.push_back(out);
}

// Takes out the removed streams that have no pictures left, and ends the output when that leaves
// the canvas without streams. The caller holds _mx.
void StreamsOverlay::drop_drained() {
    for (auto it = _removedStreams.begin(); it != _removedStreams.end();) {
        if (!(*it)->_packetQueue.empty()) {
            ++it;
            continue;
        }
        std::erase(_streams, *it);
        it = _removedStreams.erase(it);
    }
    if (_streams.empty())
        sendEOS();
}

void StreamsOverlay::sendEOS() {
    // A canvas that never made its output has nothing to end.
    if (!_ctx)
        return;
    // Ends in the reverse order of make_output: the stream first, then the channel it belongs to.
    boost::intrusive_ptr<const command::EndOfStream> eos(new command::EndOfStream(_ctx.get()));
    boost::intrusive_ptr<const command::Stop> stop(new command::Stop(_channel));
    utility::logger::log(log_streamsoverlay, NOTICE, "End of stream: ", *eos);
    utility::logger::log(log_streamsoverlay, NOTICE, "Stop: ", *stop);
    _outbox.push_back(eos);
    _outbox.push_back(stop);
}

// The canvas is composed on the filter's thread, which may be waiting to pass a frame
// on: the event loop only takes the stream out of the lists.
void StreamsOverlay::removeStream(const std::string& name, bool now) {
    // The removed stream may be the one the others were waiting for, so frames, or the end of the
    // output, can be due at once. An unknown name changes nothing and schedules nothing.
    if (forget(name, now))
        schedule([this] { compose(); });
}

// Frees the name at once. Without now, a stream with queued pictures stays in _streams to be drawn
// and is noted in _removedStreams, from where drop_drained takes it out; with now, those pictures
// are lost.
bool StreamsOverlay::forget(const std::string& name, bool now) {
    std::lock_guard lock(_mx);
    auto it = _streamMap.find(name);
    if (it == _streamMap.end())
        return false;
    // This copy keeps the stream alive after its map entry is erased.
    auto stream = it->second;
    _streamMap.erase(it);
    if (stream->_packetQueue.empty() || now)
        std::erase(_streams, stream);
    else
        _removedStreams.push_back(stream);
    return true;
}

void StreamsOverlay::compose() {
    {
        // The inner block lets _mx go before send_outbox, so that passing messages on does not
        // keep the event loop waiting for the lock.
        std::lock_guard lock(_mx);
        if (_streams.empty())
            sendEOS();
        else
            write();
    }
    send_outbox();
}

void StreamsOverlay::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_streamsoverlay, DEBUG, "handler: ", *eos);
    if (goes_by<command::VideoStreamInfo>(*eos))
        return pass_command(eos);
    // The pictures still queued are drawn before the stream leaves. The input's own end is not
    // passed on; the canvas ends when its last stream has gone.
    if (auto const stream = eos->stream(); stream && forget(stream->name(), false))
        compose();
}

void StreamsOverlay::handler(const command::Stop* stop) {
    pass_command(stop);
}

void StreamsOverlay::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    // Commands are GET requests with three path elements, the last being the command; other
    // requests go to the base class.
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    static std::regex const colour("[0-9a-fA-F]{6}");
    std::string const command = srv->path_element(2);
    auto const stream = srv->arg("stream");
    if (command == "setbackground") {
        // The pattern is checked before the number is read, so shorter forms such as fff are
        // refused although they would be valid hexadecimal.
        auto const color = srv->arg("color");
        auto const rgb = color && std::regex_match(*color, colour)
                             ? utility::http::whole_number(*color, 0, 0xffffff, 16)
                             : std::nullopt;
        if (!rgb)
            return http_answer(srv, 400, "Bad Request", "color must be six hexadecimal digits\n");
        setBackgroundColor(*rgb);
        http_answer(srv, 200, "OK");
        flowassembler::ModuleConfig config(name());
        config._ptree->put("background.color", *color);
        return config.save();
    }
    if (command == "getbgcolor") {
        std::ostringstream hex;
        hex << std::hex << getBackgroundColor();
        return http_answer(srv, 200, "OK", hex.str());
    }
    if (command == "remove") {
        if (!stream)
            return http_answer(srv, 400, "Bad Request", "stream must name the stream to remove\n");
        // Removes at once, without drawing what is queued. An unknown name is answered with 200 as
        // well, and its saved entry is still erased below.
        removeStream(*stream, true);
        http_answer(srv, 200, "OK");
        flowassembler::ModuleConfig config(name());
        // erase takes a key and not a path, so a stream name with dots is matched whole.
        if (auto streams = config._ptree->get_child_optional("streams"))
            streams->erase(*stream);
        return config.save();
    }
    if (command == "setshifts" || command == "add") {
        auto const x_text = srv->arg("x");
        auto const y_text = srv->arg("y");
        auto const x = overlay::read_http_position(x_text);
        auto const y = overlay::read_http_position(y_text);
        // Both commands are checked in full before the canvas or the configuration is touched.
        if (!stream || !x || !y)
            return http_answer(srv, 400, "Bad Request", "stream, and x and y as pixels or percentages, are needed\n");
        if (command == "add")
            addStream(*stream, *x, *y);
        else if (!setShifts(*stream, *x, *y))
            return http_answer(srv, 400, "Bad Request", "no such stream on the canvas\n");
        http_answer(srv, 200, "OK");
        flowassembler::ModuleConfig config(name());
        auto& entry = stream_config(*config._ptree, *stream);
        // The values are saved as given and not as resolved pixels, so a percentage stays a
        // percentage.
        entry.put("x", *x);
        entry.put("y", *y);
        return config.save();
    }
    if (command == "getshifts") {
        if (!stream)
            return http_answer(srv, 400, "Bad Request", "stream must name a stream on the canvas\n");
        auto const pos = position(*stream);
        if (!pos)
            return http_answer(srv, 400, "Bad Request", "no such stream on the canvas\n");
        std::string text = "x=" + std::to_string(pos->x);
        // Given values from -1 to 1 are fractions of the canvas and are shown as a percentage too:
        // 0.25 adds (25%), while 300 adds nothing.
        if (std::abs(pos->xd) <= 1)
            text += "(" + percent(pos->xd) + "%)";
        text += ", y=" + std::to_string(pos->y);
        if (std::abs(pos->yd) <= 1)
            text += "(" + percent(pos->yd) + "%)";
        return http_answer(srv, 200, "OK", text);
    }
    Filter::on_http(srv);
}

}  // namespace zq::korvalis::tessaline
