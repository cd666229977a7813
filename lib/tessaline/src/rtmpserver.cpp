// One RTMP player: commands joined to the registry, metadata and media sent as FLV tags.
#include "tessaline/rtmp/rtmpserver.hpp"

#include <boost/make_shared.hpp>

#include <cmath>
#include <iostream>

#include "tessaline/rtmp/adtsheader.hpp"
#include "tessaline/rtmp/avcnalunits.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/rtmp/packetwriter.hpp"
#include "tessaline/rtmp/rtmpregistry.hpp"
#include "utility/http/argparser.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

category logcat("rtmpserver");

std::size_t live_sessions = 0;

enum : std::uint8_t { AUDIO_MESSAGE = 8, VIDEO_MESSAGE = 9, DATA_MESSAGE = 18 };
constexpr int avc_codec_id = 7;

// A queued message: the bytes stay with the buffer until written, and the session's
// count of queued bytes follows them.
class ProxyBuffer : public utility::WriteBuffer {
public:
    ProxyBuffer(IBuffer::sptr buff, boost::shared_ptr<std::size_t> queued)
        : WriteBuffer(buff->data().data, buff->data().size), _buff(std::move(buff)), _queued(std::move(queued)) {
        *_queued += _sz;
    }
    ~ProxyBuffer() override { *_queued -= _sz; }
    ProxyBuffer(ProxyBuffer const&) = delete;
    ProxyBuffer& operator=(ProxyBuffer const&) = delete;

private:
    IBuffer::sptr _buff;
    boost::shared_ptr<std::size_t> _queued;
};

int video_codec_id(std::string const& name) {
    if (name == "h264" || name == "libx264" || name == "h264_nvenc" || name == "h264_qsv")
        return avc_codec_id;
    if (name == "vp6")
        return 4;
    if (name == "h263")
        return 2;
    std::cerr << name << "\n";
    return 0;
}

int audio_codec_id(std::string const& name) {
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

AMF::Value text(std::string s) {
    return AMF::Value(std::move(s));
}

double ratio(boost::rational<int> r) {
    return double(r.numerator()) / r.denominator();
}

// Whole milliseconds toward zero, computed exactly: through a double, a 17 ms audio frame
// of a 1/48000 stream came out as 16 ms.
std::int64_t milliseconds(std::int64_t t, boost::rational<int> tb) {
    return av_rescale_rnd(t, std::int64_t(tb.numerator()) * 1000, tb.denominator(), AV_ROUND_ZERO);
}

}  // namespace

Broadcasters& broadcasters() {
    static Broadcasters registry;
    return registry;
}

RtmpServer::RtmpServer(RtmpLimits const& limits)
    : RtmpParser(&RtmpParser::START), _buffer{}, _limits(limits), _queued(boost::make_shared<std::size_t>(0)) {
    ++live_sessions;
}

RtmpServer::~RtmpServer() {
    --live_sessions;
}

std::size_t RtmpServer::live_count() {
    return live_sessions;
}

void RtmpServer::on_connect() {
    set_inactivity_timeout(_limits.idle_timeout_ms);
    boost::weak_ptr<RtmpServer> weak = self<RtmpServer>();
    _handshake_timer.reset(
        weak,
        [weak] {
            auto s = weak.lock();
            if (s && !s->handshaken()) {
                log(logcat, NOTICE, "handshake not finished in time: fd=", s->fileno());
                s->kill();
            }
        },
        _limits.handshake_timeout_ms);
}

void RtmpServer::on_read() {
    while (std::size_t n = do_read(_buffer, sizeof _buffer)) {
        parse_data(_buffer, n);
        if (is_closed())
            return;
    }
}

void RtmpServer::send_reply(IBuffer::sptr buffer) {
    if (is_closed())
        return;
    if (*_queued > _limits.max_queued_bytes) {
        log(logcat, WARNING, "player does not keep up, closing: fd=", fileno(), " queued=", *_queued);
        kill();
        return;
    }
    send(new ProxyBuffer(std::move(buffer), _queued));
}

void RtmpServer::process_connect(RTMP::Header* header, AMF::Array const& values) {
    if (values.size() < 3) {
        kill();
        return;
    }
    _appname = boost::get<std::string>(AMF::lookup(values[2], "app"));
    RtmpParser::process_connect(header, values);
}

// Joins the application's players; false when the play is refused.
bool RtmpServer::join_application() {
    auto entry = broadcasters().find(_appname);
    if (entry == broadcasters().end()) {
        log(logcat, WARNING, "application ", AMF::printable(_appname), " not found");
        return false;
    }
    auto& info = entry->second;
    std::vector<boost::weak_ptr<RtmpServer>> live;
    for (auto const& s : info.sinks)
        if (!s.expired())
            live.push_back(s);
    if (info.max_sinks != 0 && live.size() >= info.max_sinks) {
        if (!info.evict_oldest) {
            log(logcat, WARNING, "application ", AMF::printable(_appname), " is full (", info.max_sinks, " players)");
            return false;
        }
        if (auto oldest = live.front().lock())
            oldest->kill();
        live.erase(live.begin());
    }
    live.push_back(self<RtmpServer>());
    info.sinks = std::move(live);
    return true;
}

void RtmpServer::process_play(RTMP::Header* header, AMF::Array const& values) {
    // A repeated play would join twice and deliver every message twice.
    if (_playing)
        throw std::runtime_error("play on a connection that already plays");
    std::string const& name = boost::get<std::string>(values.at(3));
    if (auto q = name.find('?'); q != std::string::npos) {
        utility::http::ArgParser parser;
        std::string query = name.substr(q + 1);
        parser.parse(query.data(), query.data() + query.size(), query.data() + query.size());
        for (auto const& [k, v] : parser.args())
            _args.emplace(k, v);
        for (auto const& [k, v] : _args)
            std::cerr << AMF::printable(k) << "->" << AMF::printable(v) << "\n";
    }
    if (!join_application()) {
        kill();
        return;
    }
    std::ostringstream line;
    line << values;
    log(logcat, NOTICE, "app=", AMF::printable(_appname), " playing stream(", AMF::printable(name), "):", line.str());
    RtmpParser::process_play(header, values);
    _playing = true;
}

void RtmpServer::set_audiostreaminfo(command::AudioStreamInfo const* audio) {
    _audiocodecid = audio_codec_id(audio->codec());
    int rate = audio->freq() == 44100 ? 0x0C : audio->freq() == 22050 ? 0x08 : audio->freq() == 11025 ? 0x04 : 0x00;
    _audio_info_byte =
        (_audiocodecid << 4) | (audio->nchan() == 2 ? 0x01 : 0) | (audio->ssize() == 2 ? 0x02 : 0) | rate;
}

void RtmpServer::send_message(std::uint8_t type, std::int64_t ts, std::vector<std::uint8_t> const& body) {
    RTMP::Header h(12, 5, int(std::uint32_t(ts)));
    h.ms_id_ = 1;
    RTMP::PacketWriter w(h, type, std::uint32_t(w_chunk_size()));
    w.writeRawBytes(body.data(), body.size());
    send_reply(w.finish());
}

void RtmpServer::send_video_header(command::StreamInfo const& video) {
    auto [data, size] = video.extradata();
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(data);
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
    send_message(VIDEO_MESSAGE, 0, body);
}

// An FLV sound format of 10 in the audio byte's high nibble.
bool RtmpServer::aac() const {
    return (_audio_info_byte & 0xF0) == 0xA0;
}

void RtmpServer::send_audio_header(std::uint8_t const* config, std::size_t size) {
    std::vector<std::uint8_t> body{std::uint8_t(_audio_info_byte)};
    if (aac())
        body.push_back(0x00);
    body.insert(body.end(), config, config + size);
    send_message(AUDIO_MESSAGE, 0, body);
    _audio_header_sent = true;
}

void RtmpServer::send_metadata() {
    if (_metadata_sent || !_playing)
        return;
    auto entry = broadcasters().find(_appname);
    if (entry == broadcasters().end()) {
        kill();
        return;
    }
    auto const* video = dynamic_cast<command::VideoStreamInfo const*>(entry->second.video.get());
    auto const* audio = dynamic_cast<command::AudioStreamInfo const*>(entry->second.audio.get());
    log(logcat, DEBUG, "sending metadata");
    _metadata_sent = true;

    AMF::Object meta;
    if (video) {
        _vcodec_id = video_codec_id(video->codec());
        auto [extradata, size] = video->extradata();
        _avc_length_size = avc_length_size(reinterpret_cast<std::uint8_t const*>(extradata), size);
        meta.append("width", double(video->width()));
        meta.append("height", double(video->height()));
        if (video->aspect().numerator() != 0)
            meta.append("aspect", ratio(video->aspect()));
        meta.append("framerate", ratio(video->fps()));
        meta.append("videocodecid", double(_vcodec_id));
    }
    if (audio) {
        set_audiostreaminfo(audio);
        meta.append("audiosamplerate", double(audio->freq()));
        meta.append("audiocodecid", double(_audiocodecid));
    }
    auto channel = video ? video->channel() : audio ? audio->channel() : nullptr;
    meta.append("track", text(channel ? channel->name() : ""));
    meta.append("can_seek", 0.0);

    RTMP::Header h(12, 5, 0);
    h.ms_id_ = 1;
    RTMP::PacketWriter w(h, DATA_MESSAGE, std::uint32_t(w_chunk_size()));
    w.writeString("onMetaData");
    w.writeObject(meta);
    send_reply(w.finish());

    if (video && video->extradata().second > 0)
        send_video_header(*video);
    if (audio && audio->extradata().second > 0) {
        auto [data, size] = audio->extradata();
        send_audio_header(reinterpret_cast<std::uint8_t const*>(data), size);
    }
}

void RtmpServer::send_video(command::MediaPacket const& packet, std::int64_t ts, std::int64_t cts) {
    std::vector<std::uint8_t> body{std::uint8_t(_vcodec_id | (packet.is_keyframe() ? 0x10 : 0x20)), 0x01,
                                   std::uint8_t(cts >> 16), std::uint8_t(cts >> 8), std::uint8_t(cts)};
    log(logcat, VERBOSE, "video:", std::hex, unsigned(body[0]), " ", unsigned(body[1]), " ", unsigned(body[2]), " ",
        unsigned(body[3]), " ", unsigned(body[4]), std::dec);
    auto [data, size] = packet.data();
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(data);
    std::vector<std::uint8_t> converted;
    // The form is the stream's, as its extradata says: the bytes of a length-prefixed
    // frame can look like a start code (a 256-byte unit's length is 00 00 01 00).
    if (_vcodec_id == avc_codec_id && _avc_length_size == 0) {
        converted = avc_length_prefixed(bytes, size);
    } else if (_vcodec_id == avc_codec_id && !avc_units_fit(bytes, size, _avc_length_size)) {
        if (!_bad_frame_logged)
            log(logcat, WARNING, "H.264 frame whose NAL unit lengths run past its end dropped: ", packet);
        _bad_frame_logged = true;
        return;
    }
    if (!converted.empty())
        body.insert(body.end(), converted.begin(), converted.end());
    else
        body.insert(body.end(), bytes, bytes + size);
    log(logcat, DEBUG, "video", "packet: ts=", std::int32_t(ts), " size=", body.size() - 5, " ", packet);
    send_message(VIDEO_MESSAGE, ts, body);
}

void RtmpServer::send_audio(command::MediaPacket const& packet, std::int64_t ts) {
    auto [data, size] = packet.data();
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(data);
    // AAC from a transport stream comes in ADTS frames: the tag takes the raw frame, and
    // a stream described without a configuration gets one from the first header.
    if (auto adts = aac() ? AdtsHeader::parse(bytes, size) : std::nullopt) {
        if (!_audio_header_sent) {
            auto const config = adts->audio_specific_config();
            send_audio_header(config.data(), config.size());
        }
        bytes += adts->size;
        size -= adts->size;
    }
    std::vector<std::uint8_t> body{std::uint8_t(_audio_info_byte)};
    if (aac())
        body.push_back(0x01);
    body.insert(body.end(), bytes, bytes + size);
    log(logcat, DEBUG, "audio", "packet: ts=", std::int32_t(ts), " size=", size, " ", packet);
    send_message(AUDIO_MESSAGE, ts, body);
}

void RtmpServer::push_packet(boost::intrusive_ptr<command::MediaPacket const> const& packet) {
    if (!_playing || is_closed())
        return;
    send_metadata();
    if (!_metadata_sent) {
        log(logcat, DEBUG, "metadata not sent yet");
        return;
    }
    bool is_video = dynamic_cast<command::VideoStreamInfo const*>(packet->stream().get()) != nullptr;
    if (!_kw_sent) {
        if (!is_video || !packet->is_keyframe())
            return;
        _kw_sent = true;
    }
    log(logcat, DEBUG, "packet sent: ", *packet);
    auto const tb = packet->stream()->tb();
    auto ts = milliseconds(packet->dts(), tb);
    auto cts = milliseconds(packet->pts_offset(), tb);
    if (!_ts_offset)
        _ts_offset = ts;
    if (ts < *_ts_offset)
        return;
    if (is_video)
        send_video(*packet, ts, cts);
    else
        send_audio(*packet, ts);
}

RtmpServerFactory::RtmpServerFactory(RtmpLimits const& limits) : _limits(limits) {
    set_per_address_limit(limits.max_per_address);
}

utility::Protocol::sptr RtmpServerFactory::create(sockaddr*, size_t) {
    if (RtmpServer::live_count() >= _limits.max_connections) {
        log(logcat, WARNING, "connection refused: ", _limits.max_connections, " connections already open");
        return {};
    }
    return boost::make_shared<RtmpServer>(_limits);
}

}  // namespace zq::korvalis::tessaline
