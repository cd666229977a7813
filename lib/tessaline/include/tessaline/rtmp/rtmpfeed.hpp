// Turns an application's packets into the audio and video messages all its players share.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/rtmp/rtmpmediamessage.hpp"

namespace zq::korvalis::tessaline {

// What an application's video and audio streams are in FLV terms, and where each of its
// two chunk streams stands: every packet becomes one message, made once for all players.
// Event-loop thread only.
class RtmpFeed {
public:
    RtmpFeed() = default;
    RtmpFeed(boost::intrusive_ptr<command::StreamInfo const> video,
             boost::intrusive_ptr<command::StreamInfo const> audio);

    command::VideoStreamInfo const* video() const;
    command::AudioStreamInfo const* audio() const;
    int video_codec_id() const { return _vcodec_id; }
    int audio_codec_id() const { return _audiocodecid; }

    // The body of the video sequence header; empty when the stream has no extradata.
    std::vector<std::uint8_t> video_header() const;
    // The body of the audio sequence header for an AudioSpecificConfig (or another codec's
    // extradata).
    std::vector<std::uint8_t> audio_header(std::uint8_t const* config, std::size_t size) const;

    // The message of a packet of the video or audio stream; none for a frame that cannot
    // be sent.
    boost::shared_ptr<RtmpMediaMessage const> message(command::MediaPacket const& packet);

private:
    // Where a chunk stream stands: the place and time of its last message.
    struct Chain {
        std::uint64_t seq = 0;
        std::optional<std::int64_t> last_ms;
    };

    bool aac() const;
    std::optional<std::vector<std::uint8_t>> video_body(command::MediaPacket const& packet, std::int64_t cts);
    std::vector<std::uint8_t> audio_body(command::MediaPacket const& packet,
                                         std::optional<std::array<std::uint8_t, 2>>& config) const;

    boost::intrusive_ptr<command::StreamInfo const> _video;
    boost::intrusive_ptr<command::StreamInfo const> _audio;
    int _vcodec_id = 0;
    std::size_t _avc_length_size = 0;  // 0: start-code H.264
    int _audiocodecid = 0;
    int _audio_info_byte = 0;
    bool _bad_frame_logged = false;
    Chain _video_chain;
    Chain _audio_chain;
};

}  // namespace zq::korvalis::tessaline
