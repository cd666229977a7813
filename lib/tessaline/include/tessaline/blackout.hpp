// BlackOut: the base of the blackout filters, which put a plug's pictures and sound in place of the programme.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessaline/blackscreen.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/plug.hpp"
#include "tessaline/plugdir.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// Substitute media in the place of a programme packet: every field but the payload is
// the packet's own, and the payload always has the packet's length.
class BlackedMediaPacket : public command::MediaPacketDelegate {
public:
    // An av_malloc'd block; several packets of one stream may share a repeated picture.
    using Payload = std::shared_ptr<uint8_t const>;

    BlackedMediaPacket(const command::MediaPacket* pkt, Payload payload)
        : MediaPacketDelegate(pkt), _payload(std::move(payload)) {}

    std::pair<char const*, size_t> data() const override {
        return {reinterpret_cast<char const*>(_payload.get()), MediaPacketDelegate::data().second};
    }

private:
    Payload _payload;
};

// A decoded frame as a subclass sees a packet: its stream, its time (the frame's pts) and
// the length of the stream's packed picture. It holds no bytes and never leaves the
// filter: pass_packet hands on the frame itself, or a frame of the plug's picture.
class FramePosition : public command::MediaPacket {
public:
    FramePosition(const command::MediaFrame* frame, size_t length) : _frame(frame), _length(length) {}

    command::ts_type dts() const override { return _frame->pts(); }
    std::pair<char const*, size_t> data() const override { return {nullptr, _length}; }
    command::ts_offset_type pts_offset() const override { return 0; }
    bool is_keyframe() const override { return true; }
    boost::intrusive_ptr<const command::StreamInfo> stream() const override { return _frame->stream(); }
    const command::MediaFrame* frame() const { return _frame.get(); }

private:
    boost::intrusive_ptr<const command::MediaFrame> _frame;
    size_t _length;
};

}  // namespace details

// The base of the blackout filters. It sits on decoded media: while a blackout is on it
// replaces the payload of every video packet by a picture of its substitute source (the
// plug: a looping slate file, or black) and of every audio packet by the plug's audio or
// silence, keeping timestamps and stream identity. Decoded frames (a VDecoder's
// pass_frames) are decided on as packets are and leave as frames: the programme's
// unchanged, a blacked-out one as a new frame of the plug's picture with the frame's
// properties, so that what follows gets one form. A subclass decides per packet whether
// a blackout is on and hands the packet to pass_packet; operators force the blackout on
// or off, or leave it to the subclass, and replace the plug over HTTP.
class BlackOut : public Filter,
                 public Handler<command::MediaPacket>,
                 public Handler<command::MediaFrame>,
                 public Handler<command::VideoStreamInfo>,
                 public Handler<command::AudioStreamInfo>,
                 public Handler<command::StreamInfo>,
                 public Handler<command::EndOfStream> {
public:
    enum state : int32_t { FORCE_ON = 0, FORCE_OFF = 1, DEFAULT = 2 };

    struct PlugSettings {
        std::string uri{};  // the default plug, any input FFmpeg opens
        std::string v_codec{};
        std::string hwaccel{};
        std::string gpu{};
        bool pass_frames = false;
        // Where plugs named over HTTP or by cues must lie; without it they are refused.
        std::optional<PlugDir> plug_dir{};
    };

    // The forcing a configuration's "state" names: "on", "off", anything else DEFAULT.
    static state state_of(std::string const& text) {
        return text == "on" ? FORCE_ON : text == "off" ? FORCE_OFF : DEFAULT;
    }

    // The samples a block of bytes of the stream holds (whole sample frames).
    static int sample_count(size_t bytes, const command::AudioStreamInfo& si);

    // Serves "on", "off", "default", "status" and "new_plug".
    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    // Each subclass handles the packets.
    using Handler<command::MediaPacket>::handler;
    // A video frame goes to the subclass's packet handler as a details::FramePosition;
    // other frames pass on.
    void handler(const command::MediaFrame* frame) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::EndOfStream*) override {}

protected:
    // Opens the default plug, or black when it cannot be opened.
    BlackOut(PlugSettings settings, bool plug_change);

    state forced() const { return _state.load(); }
    void force(state s);

    // Replaces the packet when forced on or when blackout is set, else passes it on.
    void pass_packet(const command::MediaPacket* pkt, bool blackout);
    // A one-shot plug from a cue's list: only a file under the plug directory. Takes _mt.
    bool change_plug(const std::string& uri);
    // The looping default plug, or black. Takes _mt.
    void set_default_plug();
    // Keeps the audio the ended current plug still holds, in blocks of nb_samples.
    // Takes _mt.
    void drain_audio_plug(int nb_samples);
    // Hands the current plug the stream descriptions received so far; expects _mt held.
    void announce_formats();

    // The report {"state": "on", "forced": "default"}: whether the programme is blacked
    // out now (forced on, or the subclass's verdict unless forced off) and the forcing,
    // logged on the subclass's category.
    void answer_state(const boost::shared_ptr<utility::http::Server>& srv, bool verdict,
                      utility::logger::category const& cat) const;
    static void answer_json(const boost::shared_ptr<utility::http::Server>& srv, std::string const& body);

    // Guards the plug, the stream descriptions and the audio buffer: the HTTP command
    // "new_plug" replaces the plug from the event-loop thread.
    std::mutex _mt;
    std::string _plug_uri;
    std::unique_ptr<Plug> _plug;
    boost::intrusive_ptr<const command::VideoStreamInfo> _vsi;
    boost::intrusive_ptr<const command::AudioStreamInfo> _asi;
    bool const _plug_change;
    // Audio blocks of the previous plug (each of _audio_nb_samples samples), oldest first.
    std::deque<details::BlackedMediaPacket::Payload> _buffer_audio;
    // Written by a plug-switching subclass on the filter thread, in the streams' own
    // time bases.
    command::ts_type _last_video = 0;
    command::ts_type _last_video_in_plug = 0;
    int32_t _audio_nb_samples = -1;
    int64_t _video_duration = -1;
    int64_t _last_video_dts = -1;

private:
    struct LastPicture {
        details::BlackedMediaPacket::Payload payload;
        size_t length = 0;
    };

    void blackout_packet(const command::MediaPacket* pkt);
    // The frame with the plug's picture in its planes, or black where the plug has no
    // picture of the frame's format and size; null for a hardware surface, which is told.
    boost::intrusive_ptr<const command::MediaFrame> blackout_frame(const command::MediaFrame& frame);
    // A picture of length bytes in the stream's format: the plug's, else the last one,
    // else black. Expects _mt held.
    details::BlackedMediaPacket::Payload video_payload(size_t length, const command::VideoStreamInfo& si);
    details::BlackedMediaPacket::Payload audio_payload(const command::MediaPacket* pkt,
                                                       const command::AudioStreamInfo& si);
    // True while an audio packet still lies under the last picture of the previous plug.
    bool before_plug_change_end(const command::MediaPacket* pkt, const command::AudioStreamInfo& si) const;
    void new_plug(const boost::shared_ptr<utility::http::Server>& srv);
    // On the event loop, after the worker opened the plug; false when the plug does not
    // take the streams' formats.
    bool install_new_plug(std::unique_ptr<Plug> plug, std::string const& path);

    PlugSettings const _settings;
    // Written by the HTTP commands, read per packet.
    std::atomic<state> _state{DEFAULT};
    // Black in every stream's format, for a packet the plug has no fitting picture for.
    BlackScreen _black;
    // The last picture sent per video stream, repeated while the plug has none of its length.
    std::unordered_map<std::string, LastPicture> _last_picture;
    // The frame being handled, while the subclass decides on it; the filter thread's.
    details::FramePosition const* _position = nullptr;
};

}  // namespace zq::korvalis::tessaline
