// Makes the FLV audio and video messages of an application once for all its players.
#include "tessaline/rtmp/rtmpfeed.hpp"

#include <boost/make_shared.hpp>

#include <iostream>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/rtmp/adtsheader.hpp"
#include "tessaline/rtmp/avcnalunits.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

category log_rtmpfeed("rtmpserver");

constexpr int avc_codec_id = 7;
// A chunk header's timestamp field holds 24 bits.
constexpr std::int64_t max_delta = 0xFFFFFE;

int flv_video_codec(std::string const& name) {
    if (name == "h264" || name == "libx264" || name == "h264_nvenc" || name == "h264_qsv")
        return avc_codec_id;
    if (name == "vp6")
        return 4;
    if (name == "h263")
        return 2;
    std::cerr << name << "\n";
    return 0;
}

int flv_sound_format(std::string const& name) {
    if (name == "aac" || name == "libfaac" || name == "libfdk_aac")
        return 10;
    if (name == "mp3" || name == "libmp3lame")
        return 2;
    if (name == "speex")
        return 11;
    if (name == "adpcm")
        return 1;
    if (name == "nellymoser")
        return 6;
    return 0;
}

// Whole milliseconds toward zero, computed exactly: through a double, a 17 ms audio frame
// of a 1/48000 stream came out as 16 ms.
std::int64_t whole_ms(std::int64_t t, boost::rational<int> tb) {
    return av_rescale_rnd(t, std::int64_t(tb.numerator()) * 1000, tb.denominator(), AV_ROUND_ZERO);
}

std::pair<std::uint8_t const*, std::size_t> bytes_of(std::pair<char const*, std::size_t> data) {
    return {reinterpret_cast<std::uint8_t const*>(data.first), data.second};
}

}  // namespace

RtmpFeed::RtmpFeed(boost::intrusive_ptr<command::StreamInfo const> video,
                   boost::intrusive_ptr<command::StreamInfo const> audio)
    : _video(std::move(video)), _audio(std::move(audio)) {
    if (auto const* v = this->video()) {
        _vcodec_id = flv_video_codec(v->codec());
        auto [extradata, size] = bytes_of(v->extradata());
        _avc_length_size = avc_length_size(extradata, size);
    }
    if (auto const* a = this->audio()) {
        _audiocodecid = flv_sound_format(a->codec());
        int rate = a->freq() == 44100 ? 0x0C : a->freq() == 22050 ? 0x08 : a->freq() == 11025 ? 0x04 : 0x00;
        _audio_info_byte = (_audiocodecid << 4) | (a->nchan() == 2 ? 0x01 : 0) | (a->ssize() == 2 ? 0x02 : 0) | rate;
    }
}

command::VideoStreamInfo const* RtmpFeed::video() const {
    return video_of(_video.get());
}

command::AudioStreamInfo const* RtmpFeed::audio() const {
    return audio_of(_audio.get());
}

// An FLV sound format of 10 in the audio byte's high nibble.
bool RtmpFeed::aac() const {
    return (_audio_info_byte & 0xF0) == 0xA0;
}

std::vector<std::uint8_t> RtmpFeed::video_header() const {
    if (!_video)
        return {};
    auto [bytes, size] = bytes_of(_video->extradata());
    if (size == 0)
        return {};
    std::vector<std::uint8_t> body{std::uint8_t(_vcodec_id | 0x10), 0, 0, 0, 0};
    bool const start_codes = _vcodec_id == avc_codec_id && _avc_length_size == 0;
    auto units = start_codes ? avc_units(avc_length_prefixed(bytes, size)) : decltype(avc_units({})){};
    // A record needs an SPS of at least 4 bytes and a PPS; anything else goes as it is.
    if (units.size() >= 2 && units[0].size() >= 4) {
        auto const& sps = units[0];
        auto const& pps = units[1];
        body.insert(body.end(), {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1, std::uint8_t(sps.size() >> 8),
                                 std::uint8_t(sps.size())});
        body.insert(body.end(), sps.begin(), sps.end());
        body.insert(body.end(), {0x01, std::uint8_t(pps.size() >> 8), std::uint8_t(pps.size())});
        body.insert(body.end(), pps.begin(), pps.end());
    } else {
        body.insert(body.end(), bytes, bytes + size);
    }
    return body;
}

std::vector<std::uint8_t> RtmpFeed::audio_header(std::uint8_t const* config, std::size_t size) const {
    std::vector<std::uint8_t> body{std::uint8_t(_audio_info_byte)};
    if (aac())
        body.push_back(0x00);
    body.insert(body.end(), config, config + size);
    return body;
}

std::optional<std::vector<std::uint8_t>> RtmpFeed::video_body(command::MediaPacket const& packet, std::int64_t cts) {
    std::vector<std::uint8_t> body{std::uint8_t(_vcodec_id | (packet.is_keyframe() ? 0x10 : 0x20)), 0x01,
                                   std::uint8_t(cts >> 16), std::uint8_t(cts >> 8), std::uint8_t(cts)};
    auto [bytes, size] = bytes_of(packet.data());
    std::vector<std::uint8_t> converted;
    // The form is the stream's, as its extradata says: the bytes of a length-prefixed
    // frame can look like a start code (a 256-byte unit's length is 00 00 01 00).
    if (_vcodec_id == avc_codec_id && _avc_length_size == 0) {
        converted = avc_length_prefixed(bytes, size);
    } else if (_vcodec_id == avc_codec_id && !avc_units_fit(bytes, size, _avc_length_size)) {
        if (!_bad_frame_logged)
            log(log_rtmpfeed, WARNING, "H.264 frame whose NAL unit lengths run past its end dropped: ", packet);
        _bad_frame_logged = true;
        return std::nullopt;
    }
    if (!converted.empty())
        body.insert(body.end(), converted.begin(), converted.end());
    else
        body.insert(body.end(), bytes, bytes + size);
    return body;
}

std::vector<std::uint8_t> RtmpFeed::audio_body(command::MediaPacket const& packet,
                                               std::optional<std::array<std::uint8_t, 2>>& config) const {
    auto [bytes, size] = bytes_of(packet.data());
    // AAC from a transport stream comes in ADTS frames: the tag takes the raw frame, and
    // a stream described without a configuration gets one from the header.
    if (auto adts = aac() ? AdtsHeader::parse(bytes, size) : std::nullopt) {
        config = adts->audio_specific_config();
        bytes += adts->size;
        size -= adts->size;
    }
    std::vector<std::uint8_t> body{std::uint8_t(_audio_info_byte)};
    if (aac())
        body.push_back(0x01);
    body.insert(body.end(), bytes, bytes + size);
    return body;
}

boost::shared_ptr<RtmpMediaMessage const> RtmpFeed::message(command::MediaPacket const& packet) {
    // By kind, not by identity: two filters of one application feed the same players.
    bool const is_video = video_of(&packet) != nullptr;
    if (is_video ? !video() : !audio())
        return nullptr;
    auto const tb = packet.stream()->tb();
    RtmpMediaMessage::Params p;
    p.type = is_video ? RtmpMediaMessage::VIDEO : RtmpMediaMessage::AUDIO;
    p.ms = whole_ms(packet.dts(), tb);
    p.key = packet.is_keyframe();
    if (is_video) {
        auto body = video_body(packet, whole_ms(packet.pts_offset(), tb));
        if (!body)
            return nullptr;
        p.body = std::move(*body);
    } else {
        p.body = audio_body(packet, p.audio_config);
    }
    log(log_rtmpfeed, DEBUG, is_video ? "video" : "audio", " packet: ts=", p.ms, " size=", p.body.size(), " ", packet);
    auto& chain = is_video ? _video_chain : _audio_chain;
    // Unsigned: the times of a packet without a decode time lie far apart.
    if (chain.last_ms && p.ms >= *chain.last_ms &&
        std::uint64_t(p.ms) - std::uint64_t(*chain.last_ms) <= std::uint64_t(max_delta))
        p.delta = std::uint32_t(std::uint64_t(p.ms) - std::uint64_t(*chain.last_ms));
    chain.last_ms = p.ms;
    p.seq = ++chain.seq;
    return boost::make_shared<RtmpMediaMessage const>(std::move(p));
}

}  // namespace zq::korvalis::tessaline
