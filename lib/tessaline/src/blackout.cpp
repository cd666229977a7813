// BlackOut: the base of the blackout filters, which put a plug's pictures and sound in place of the programme.
#include "tessaline/blackout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "tessaline/frameprovider.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jsonline.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/async.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_blackout("blackout");

using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::VERBOSE;
using utility::logger::WARNING;
using Payload = details::BlackedMediaPacket::Payload;

// Ties a block to av_free, so whatever is wrapped here must come from FFmpeg's allocator. That
// goes for the pictures and samples taken over from a plug as much as for the blocks of
// allocate().
Payload own(uint8_t* block) {
    return Payload(block, [](uint8_t const* p) { av_free(const_cast<uint8_t*>(p)); });
}

// The whole block is filled first, so a caller can copy fewer than size bytes over it and the rest
// stays silence or zeros. At least one byte is requested, so null means a failed allocation even
// for an empty payload.
Payload allocate(size_t size, int fill) {
    auto* block = static_cast<uint8_t*>(av_malloc(std::max<size_t>(size, 1)));
    if (!block)
        throw std::bad_alloc();
    std::memset(block, fill, size);
    return own(block);
}

// Black in the limited range (luma 16, chroma 128) unless the range is full, as the
// black plug has it.
bool fill_black(uint8_t* const data[4], int const linesize[4], AVPixelFormat fmt, AVColorRange range, int w, int h) {
    // av_image_fill_black takes its line sizes as ptrdiff_t, while frames and av_image_fill_arrays
    // use int, hence the widened copy.
    ptrdiff_t lines[4];
    for (int i = 0; i < 4; ++i)
        lines[i] = linesize[i];
    return av_image_fill_black(const_cast<uint8_t**>(data), lines, fmt, range, w, h) >= 0;
}

// A packed black picture of length bytes in the stream's format; zeros where the format
// has no black or the length is not its picture's.
Payload black_picture(size_t length, const command::VideoStreamInfo& si) {
    auto payload = allocate(length, 0);
    int const w = static_cast<int>(si.width());
    int const h = static_cast<int>(si.height());
    // An alignment of 1 gives the size without line padding: 1920x1080 in yuv420p is 1920 * 1080 *
    // 3 / 2 = 3110400 bytes. Only a payload of exactly that length may be laid out as planes,
    // since filling a shorter one would write past its end.
    int const size = av_image_get_buffer_size(si.pix_fmt(), w, h, 1);
    if (size < 0 || static_cast<size_t>(size) != length)
        return payload;
    uint8_t* data[4];
    int lines[4];
    av_image_fill_arrays(data, lines, const_cast<uint8_t*>(payload.get()), si.pix_fmt(), w, h, 1);
    fill_black(data, lines, si.pix_fmt(), AVCOL_RANGE_MPEG, w, h);
    return payload;
}

// The byte of silence: unsigned 8-bit samples are silent at their middle value.
int silence_byte(AVSampleFormat fmt) {
    // Asking for the packed counterpart makes planar U8 match too. In the signed and
    // floating-point formats a sample of zero is all zero bytes, so a single byte value is enough
    // for memset.
    return av_get_packed_sample_fmt(fmt) == AV_SAMPLE_FMT_U8 ? 0x80 : 0;
}

// A payload of length bytes holding the first samples of block (block_samples long),
// silence after them; planar channels are copied plane by plane.
Payload fit_audio(uint8_t const* block, int block_samples, size_t length, const command::AudioStreamInfo& si) {
    auto payload = allocate(length, silence_byte(si.sample_fmt()));
    int const channels = si.nchan();
    int const samples = std::min(block_samples, BlackOut::sample_count(length, si));
    if (!block || samples <= 0 || channels <= 0)
        return payload;
    std::vector<uint8_t*> dst(static_cast<size_t>(channels));
    std::vector<uint8_t*> src(static_cast<size_t>(channels));
    int const dst_samples = BlackOut::sample_count(length, si);
    // Where a plane starts depends on the sample count of its own buffer, so both sides are laid
    // out separately. With two planar 16-bit channels, a block of 1024 samples has its second
    // plane at byte 2048, but a payload of 8192 bytes (2048 samples) has it at byte 4096; one flat
    // copy would put the second channel into the first.
    av_samples_fill_arrays(dst.data(), nullptr, const_cast<uint8_t*>(payload.get()), channels, dst_samples,
                           si.sample_fmt(), 1);
    av_samples_fill_arrays(src.data(), nullptr, block, channels, block_samples, si.sample_fmt(), 1);
    av_samples_copy(dst.data(), src.data(), 0, 0, samples, channels, si.sample_fmt());
    return payload;
}

std::unique_ptr<Plug> open_plug(BlackOut::PlugSettings const& settings, const std::string& uri, bool looping,
                                bool files_only) {
    if (!settings.hwaccel.empty())
        utility::logger::log(log_blackout, INFO, "Using video codec: ", settings.v_codec,
                             ", hwaccel: ", settings.hwaccel);
    return std::make_unique<FramesProvider>(uri, settings.v_codec, settings.hwaccel, settings.gpu, settings.pass_frames,
                                            looping, files_only);
}

char const* state_name(BlackOut::state s) {
    return s == BlackOut::FORCE_ON ? "on" : "off";
}

}  // namespace

int BlackOut::sample_count(size_t bytes, const command::AudioStreamInfo& si) {
    // The count is per channel: with two channels and an ssize() of 2, 4096 bytes are 4096 / 4 =
    // 1024 samples, and a remainder is dropped. A format without channels or sample size gives 0
    // instead of a division by zero, and a huge length is capped at what int holds.
    uint64_t const frame = uint64_t{si.nchan()} * si.ssize();
    return frame ? static_cast<int>(std::min<uint64_t>(bytes / frame, std::numeric_limits<int>::max())) : 0;
}

BlackOut::BlackOut(PlugSettings settings, bool plug_change)
    : _plug_uri(settings.uri), _plug_change(plug_change), _settings(std::move(settings)) {
    // Puts a plug in place before any stream arrives, since the packet paths use _plug without a
    // null check.
    set_default_plug();
}

void BlackOut::force(state s) {
    _state = s;
}

void BlackOut::handler(const command::VideoStreamInfo* si) {
    {
        // The lock covers the stored format and both picture sources, because a plug may be
        // exchanged under the same mutex. It is released before the command goes on, so the
        // filters behind do not run while _mt is held.
        std::lock_guard lock(_mt);
        _vsi = si;
        _black.set_video_format(si);
        announce_formats();
    }
    pass_command(si);
}

void BlackOut::handler(const command::AudioStreamInfo* si) {
    {
        std::lock_guard lock(_mt);
        _asi = si;
        _black.set_audio_format(si);
        announce_formats();
    }
    pass_command(si);
}

void BlackOut::handler(const command::StreamInfo* si) {
    pass_command(si);
}

// Decoded frames take the same decision path as packets: a FramePosition stands in for the frame,
// the packet handler judges it, and pass_packet() recognises it by its address and handles the
// frame itself.
void BlackOut::handler(const command::MediaFrame* frame) {
    auto const* v = video_of(frame->stream().get());
    if (!v)
        return pass_command(frame);
    int const size =
        av_image_get_buffer_size(v->pix_fmt(), static_cast<int>(v->width()), static_cast<int>(v->height()), 1);
    boost::intrusive_ptr<const details::FramePosition> const position(
        new details::FramePosition(frame, static_cast<size_t>(std::max(size, 0))));
    _position = position.get();
    static_cast<Handler<command::MediaPacket>&>(*this).handler(position.get());
    _position = nullptr;
}

// Expects _mt to be held by the caller, since it reads the stored formats and uses _plug.
void BlackOut::announce_formats() {
    // A plug that cannot convert to a stream's format gives it no media; the packets of
    // that stream then get black or silence.
    try {
        if (_vsi)
            _plug->set_video_format(_vsi.get());
        if (_asi)
            _plug->set_audio_format(_asi.get());
    } catch (std::exception const& e) {
        utility::logger::log(log_blackout, WARNING, name(), ": the plug does not take the stream format: ", e.what());
    }
}

void BlackOut::pass_packet(const command::MediaPacket* pkt, bool blackout) {
    // Only FORCE_ON is weighed here; in the other states the caller's blackout argument decides.
    bool const replace = forced() == FORCE_ON || blackout;
    if (pkt == _position) {
        auto const* frame = _position->frame();
        if (!replace)
            return pass_command(frame);
        // A null result means the frame could not be replaced; it is then dropped, so the
        // programme picture does not slip through during a blackout.
        if (auto const blacked = blackout_frame(*frame))
            pass_command(blacked);
        return;
    }
    if (replace)
        blackout_packet(pkt);
    else
        pass_command(pkt);
}

void BlackOut::blackout_packet(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    Payload payload;
    {
        std::lock_guard lock(_mt);
        if (auto const* v = video_of(si.get()))
            payload = video_payload(pkt->data().second, *v);
        else if (auto const* a = audio_of(si.get()))
            payload = audio_payload(pkt, *a);
    }
    // The payload stays null for a stream that is neither video nor audio, and such a packet goes
    // no further. The new packet is built on the original one and sent after the lock is released.
    if (payload)
        pass_command(new details::BlackedMediaPacket(pkt, std::move(payload)));
}

boost::intrusive_ptr<const command::MediaFrame> BlackOut::blackout_frame(const command::MediaFrame& frame) {
    AVFrame const* f = frame.get_frame();
    // The stream is known to be video: _position is set only after handler() has checked this.
    auto const& si = *video_of(frame.stream().get());
    auto const fmt = static_cast<AVPixelFormat>(f->format);
    // Pictures on a hardware surface have no planes in main memory to write to, and
    // av_image_get_buffer_size fails for their formats.
    if (f->hw_frames_ctx || av_image_get_buffer_size(fmt, f->width, f->height, 1) < 0) {
        char const* const format = av_get_pix_fmt_name(fmt);
        std::string const why = name() + ": pictures in " + (format ? format : "an unknown format") +
                                " (a hardware surface) cannot be blacked out and are dropped: decode in software in "
                                "front of it";
        utility::logger::limited(log_blackout, ERROR, why);
        JobFailure::record(why);
        return nullptr;
    }
    ffmpeg::FramePtr out(av_frame_alloc());
    if (!out)
        throw std::bad_alloc();
    // av_frame_get_buffer reads format and size from the frame, so they must be set before it is
    // called.
    out->format = f->format;
    out->width = f->width;
    out->height = f->height;
    if (int const e = av_frame_get_buffer(out.get(), 0); e < 0)
        throw ffmpeg::Error(e);
    if (int const e = av_frame_copy_props(out.get(), f); e < 0)
        throw ffmpeg::Error(e);
    // The plug's pictures are in the stream's format: a frame of another (its stream
    // described anew) gets black.
    Payload payload;
    if (fmt == si.pix_fmt() && f->width == static_cast<int>(si.width()) && f->height == static_cast<int>(si.height())) {
        std::lock_guard lock(_mt);
        payload = video_payload(static_cast<size_t>(av_image_get_buffer_size(fmt, f->width, f->height, 1)), si);
    }
    if (payload) {
        uint8_t const* src[4];
        int lines[4];
        // The payload is packed without padding, while the new frame's lines may be padded, so the
        // picture is copied plane by plane and line by line with each side's own line sizes.
        av_image_fill_arrays(const_cast<uint8_t**>(src), lines, payload.get(), fmt, f->width, f->height, 1);
        av_image_copy(out->data, out->linesize, src, lines, fmt, f->width, f->height);
    } else {
        fill_black(out->data, out->linesize, fmt, f->color_range, f->width, f->height);
    }
    return new command::MediaFrame(frame.stream(), out.get());
}

// Needs _mt held. The plug hands over ownership of its picture, so each path must either wrap or
// free it. The result is shared with _last_picture, and packets already sent keep their own
// reference when a newer picture replaces it.
Payload BlackOut::video_payload(size_t length, const command::VideoStreamInfo& si) {
    auto const picture = _plug->get_video_frame(si.name());
    auto& last = _last_picture[si.name()];
    if (picture.first && picture.second == length) {
        last = {own(picture.first), length};
        return last.payload;
    }
    av_free(picture.first);
    // The plug has no picture of this length: the last one is repeated, else black.
    if (last.payload && last.length == length)
        return last.payload;
    // The first black is stored as the last picture too, so while the plug stays without a usable
    // picture the same block is repeated and not built again. black_picture() is the final resort
    // when _black has none of this length either.
    auto const black = _black.get_video_frame(si.name());
    if (black.first && black.second == length)
        last = {own(black.first), length};
    else {
        av_free(black.first);
        last = {black_picture(length, si), length};
    }
    return last.payload;
}

// Tells whether a packet filled with a saved block would end before the last picture of the
// previous plug does. Unknown video, durations or rates give false, so no saved block is used.
bool BlackOut::before_plug_change_end(const command::MediaPacket* pkt, const command::AudioStreamInfo& si) const {
    if (!_vsi || _video_duration < 0 || _audio_nb_samples <= 0 || si.freq() == 0)
        return false;
    // Audio and video count in time bases of their own: both ends are compared in
    // microseconds.
    AVRational const us{1, 1000000};
    AVRational const atb = tsconvert::to_av(si.tb());
    AVRational const vtb = tsconvert::to_av(_vsi->tb());
    // At 48 kHz, a dts of 48000 in 1/48000 plus 1024 samples ends at 1000000 + 21333 = 1021333 us.
    // A last picture at 90000 lasting 3600 in 1/90000 ends at 1040000 us, so the block fits; the
    // next packet would end near 1042667 us and does not.
    int64_t const audio_end =
        av_rescale_q(pkt->dts(), atb, us) + av_rescale(_audio_nb_samples, 1000000, static_cast<int64_t>(si.freq()));
    return audio_end < av_rescale_q(_last_video_in_plug + _video_duration, vtb, us);
}

// Needs _mt held. Around a plug change the sound comes in three stages: saved blocks of the
// previous plug while they fit under its last picture, silence for packets still earlier than
// _last_video_in_plug, then the current plug.
Payload BlackOut::audio_payload(const command::MediaPacket* pkt, const command::AudioStreamInfo& si) {
    size_t const length = pkt->data().second;
    if (_plug_change) {
        if (!_buffer_audio.empty() && before_plug_change_end(pkt, si)) {
            auto block = std::move(_buffer_audio.front());
            _buffer_audio.pop_front();
            utility::logger::log(log_blackout, VERBOSE, "Send audio packet from previous plug, ts: ", pkt->dts());
            return fit_audio(block.get(), _audio_nb_samples, length, si);
        }
        if (_vsi && av_compare_ts(pkt->dts(), tsconvert::to_av(si.tb()), _last_video_in_plug,
                                  tsconvert::to_av(_vsi->tb())) < 0) {
            utility::logger::log(log_blackout, VERBOSE, "Send silence audio packet, ts: ", pkt->dts());
            return fit_audio(nullptr, 0, length, si);
        }
    }
    int const count = sample_count(length, si);
    auto const block = _plug->get_audio_samples(si.name(), count);
    Payload const owned = block.first ? own(block.first) : nullptr;
    if (!owned)
        utility::logger::log(log_blackout, VERBOSE, "Send silence audio packet, ts: ", pkt->dts());
    if (owned && block.second == length)
        return owned;
    // Reached when the plug gave nothing or a block of another length. If a packet has 4098 bytes
    // at 4 bytes a sample, count is 1024, the block's 4096 bytes are copied and the last 2 stay
    // silent.
    return fit_audio(owned.get(), owned ? count : 0, length, si);
}

void BlackOut::set_default_plug() {
    std::unique_ptr<Plug> plug;
    try {
        // Opening happens before the lock is taken, so packets are not held up by a slow source;
        // the lock covers just the exchange.
        plug = open_plug(_settings, _plug_uri, true, false);
    } catch (std::exception const&) {
        utility::logger::log(log_blackout, WARNING, "Can't open plug ", _plug_uri, " revert to black screen");
        plug = std::make_unique<BlackScreen>();
    }
    std::lock_guard lock(_mt);
    _plug = std::move(plug);
}

// Puts in a plug that plays once and leaves _plug_uri alone, so set_default_plug() still returns
// to the standing plug. On any failure the current plug stays and the result is false.
bool BlackOut::change_plug(const std::string& uri) {
    auto const path = _settings.plug_dir ? _settings.plug_dir->resolve(uri) : std::nullopt;
    if (!path) {
        utility::logger::log(log_blackout, WARNING, "Can't change plug ", uri, ": not a file under the plug directory");
        return false;
    }
    std::unique_ptr<Plug> plug;
    try {
        plug = open_plug(_settings, path->string(), false, true);
    } catch (std::exception const&) {
        utility::logger::log(log_blackout, WARNING, "Can't change plug ", uri);
        return false;
    }
    std::lock_guard lock(_mt);
    _plug = std::move(plug);
    utility::logger::log(log_blackout, INFO, "Change plug: ", uri);
    return true;
}

// Saves the queued sound of the current plug for audio_payload(), so it has to run before the plug
// is exchanged, which destroys that queue. The blocks are later read as _audio_nb_samples long and
// must hold that many samples.
void BlackOut::drain_audio_plug(int nb_samples) {
    std::lock_guard lock(_mt);
    if (!_asi || nb_samples <= 0)
        return;
    // Only what the plug holds queued: a plug without audio yields silence without end.
    auto const name = _asi->name();
    // The largest size_t marks an endless source and saves nothing. Otherwise only whole blocks
    // are taken: with 2500 samples queued and blocks of 1024, the count goes 2500, 1476, 452, so
    // two blocks are saved and 452 samples stay behind.
    for (size_t queued = _plug->audio_frame_queue(name);
         queued != std::numeric_limits<size_t>::max() && queued >= static_cast<size_t>(nb_samples);
         queued -= static_cast<size_t>(nb_samples)) {
        auto const block = _plug->get_audio_samples(name, nb_samples);
        if (!block.first)
            break;
        _buffer_audio.push_back(own(block.first));
    }
    utility::logger::log(log_blackout, VERBOSE, "Save ", _buffer_audio.size(), " audio packets from previous plug");
}

void BlackOut::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    // Only GET requests with a path of three elements are handled here, the third being the
    // command; everything else, unknown commands included, goes to the base filter.
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    if (command == "on" || command == "off" || command == "default") {
        force(command == "on" ? FORCE_ON : command == "off" ? FORCE_OFF : DEFAULT);
        if (command != "default")
            utility::logger::log(log_blackout, INFO,
                                 command == "on" ? "Start blackout manually" : "Stop blackout manually");
        return http_answer(srv, 200, "OK");
    }
    if (command == "status") {
        std::string const text = std::string("Blackout is ") + state_name(forced());
        utility::logger::log(log_blackout, INFO, "Response: ", text);
        return http_answer(srv, 200, "OK", text + "\n");
    }
    if (command == "new_plug")
        return new_plug(srv);
    Filter::on_http(srv);
}

// An operator asks what the viewers get: the forcing decides over the verdict.
void BlackOut::answer_state(const boost::shared_ptr<utility::http::Server>& srv, bool verdict,
                            utility::logger::category const& cat) const {
    auto const s = forced();
    // With a true verdict, DEFAULT reports state "on" and forced "default", while FORCE_OFF
    // reports "off" for both.
    bool const on_air = s == FORCE_ON || (s == DEFAULT && verdict);
    std::string const json = JsonLine()
                                 .text("state", on_air ? "on" : "off")
                                 .text("forced", s == FORCE_ON    ? "on"
                                                 : s == FORCE_OFF ? "off"
                                                                  : "default")
                                 .str();
    utility::logger::log(cat, INFO, "Response: ", json);
    answer_json(srv, json + "\n");
}

void BlackOut::answer_json(const boost::shared_ptr<utility::http::Server>& srv, std::string const& body) {
    utility::http::Response r;
    r.setStatus(200, "OK");
    r.setHeader("Content-Type", "text/json");
    r.send(body.data(), body.size());
    srv->send_response(&r);
}

void BlackOut::new_plug(const boost::shared_ptr<utility::http::Server>& srv) {
    auto const uri = srv->arg("uri");
    // A request without a uri changes nothing and is still answered with 200. Refused paths get
    // 403, and files that fail to open or do not take the stream formats get 400.
    if (!uri)
        return http_answer(srv, 200, "OK");
    if (!_settings.plug_dir)
        return http_answer(srv, 403, "Forbidden", PlugDir::refusal_without_dir());
    auto const path = _settings.plug_dir->resolve(*uri);
    if (!path) {
        utility::logger::log(log_blackout, WARNING, name(), ": plug ", *uri, " is not in ",
                             _settings.plug_dir->dir().string(), ", refused");
        return http_answer(srv, 403, "Forbidden", _settings.plug_dir->refusal_of(*uri));
    }
    // Opening a file can take long: it runs on a worker, and the plug is installed back
    // on the event loop.
    auto const opened = std::make_shared<std::unique_ptr<Plug>>();
    // The weak pointer lets the filter go away while the file is being opened; the request is then
    // refused. For the same reason the worker gets its own copy of the settings and does not touch
    // the filter.
    boost::weak_ptr<BlackOut> const weak = self<BlackOut>();
    std::string const file = path->string();
    std::string const given = *uri;
    auto const refuse = [srv, given] {
        utility::logger::log(log_blackout, INFO, "Can't change plug to ", given);
        http_answer(srv, 400, "Bad Request", "cannot open " + given + " as a plug\n");
    };
    utility::async::schedule([settings = _settings, opened, file] { *opened = open_plug(settings, file, true, true); },
                             [weak, srv, opened, file, refuse] {
                                 auto self = weak.lock();
                                 // The order matters: the filter must exist and the plug must have
                                 // been opened before install_new_plug() uses either.
                                 if (!self || !*opened || !self->install_new_plug(std::move(*opened), file))
                                     return refuse();
                                 http_answer(srv, 200, "OK");
                             },
                             [refuse](std::string const&) { refuse(); });
}

bool BlackOut::install_new_plug(std::unique_ptr<Plug> plug, std::string const& path) {
    std::lock_guard lock(_mt);
    // The new plug must take the formats of the streams already running before it replaces the old
    // one. If it throws, the old plug plays on and neither _plug_uri nor the stored configuration
    // changes.
    try {
        if (_vsi)
            plug->set_video_format(_vsi.get());
        if (_asi)
            plug->set_audio_format(_asi.get());
    } catch (std::exception const&) {
        return false;
    }
    _plug = std::move(plug);
    // Makes this the standing plug, to which set_default_plug() returns; the same path is saved in
    // the configuration under the filter's name.
    _plug_uri = path;
    utility::logger::log(log_blackout, INFO, "Change plug to ", path);
    flowassembler::ModuleConfig config(name());
    config._ptree->put("plug", path);
    config.save();
    return true;
}

}  // namespace zq::korvalis::tessaline
