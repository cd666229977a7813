// One RTMP player: commands joined to the registry, metadata and media sent as FLV tags.
#include "tessaline/rtmp/rtmpserver.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <memory>

#include "tessaline/rtmp/packetwriter.hpp"
#include "tessaline/rtmp/rtmpregistry.hpp"
#include "utility/except.hpp"
#include "utility/http/argparser.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

category log_rtmpserver("rtmpserver");

std::size_t live_sessions = 0;

enum : std::uint8_t { DATA_MESSAGE = 18 };

// Reads of one readiness event: a client that sends without pause must not hold the
// event loop; the level-triggered event comes again in the loop's next turn.
constexpr int reads_per_event = 4;

// One read buffer for every player: players live on the event-loop thread, and the parser
// keeps what it has not used yet, so a player costs no buffer of its own. It is taken at
// the first read: a thread-local array would be static TLS, which the C library clears in
// the stack of every thread of every job, RTMP or not.
constexpr std::size_t read_buffer_size = 16384;
char* read_buffer() {
    thread_local std::unique_ptr<char[]> const buffer = std::make_unique_for_overwrite<char[]>(read_buffer_size);
    return buffer.get();
}

// Buffers one write is given; a batch of a few messages, each in one buffer, fits.
constexpr std::size_t write_buffers = 64;
// Capacity kept by a player's list of output buffers once it is written out: a slow
// player's backlog of thousands does not stay with it.
constexpr std::size_t pending_kept = 256;

AMF::Value text(std::string s) {
    return AMF::Value(std::move(s));
}

double ratio(boost::rational<int> r) {
    return double(r.numerator()) / r.denominator();
}

}  // namespace

Broadcasters& broadcasters() {
    static Broadcasters registry;
    return registry;
}

// Stands in the write queue for a player's output that the socket did not take: it
// writes the player's list, new output included, at the socket's write events. Deleted
// by the queue, at the latest in the connection's destructor, where it touches nothing.
class RtmpServer::PendingWrite : public utility::WriteCallback {
public:
    explicit PendingWrite(RtmpServer& server) : _server(server) {}
    bool on_write(int) override { return _server.write_pending(); }
    size_t size() const override { return _server._pending_bytes; }

private:
    RtmpServer& _server;
};

RtmpServer::RtmpServer(RtmpLimits const& limits) : RtmpParser(&RtmpParser::START), _limits(limits) {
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
                log(log_rtmpserver, NOTICE, "handshake not finished in time: fd=", s->fileno());
                s->kill();
            }
        },
        _limits.handshake_timeout_ms);
}

void RtmpServer::on_read() {
    for (int i = 0; i < reads_per_event; ++i) {
        char* const buffer = read_buffer();
        std::size_t const n = do_read(buffer, read_buffer_size);
        if (n == 0)
            break;
        parse_data(buffer, n);
        if (is_closed() || n < read_buffer_size)
            break;
    }
    // The answers to what was read go out together.
    flush();
}

// A peer that ends its side still gets what it was answered before the close.
void RtmpServer::on_eof() {
    flush();
}

void RtmpServer::send_reply(IBuffer::sptr buffer) {
    if (is_closed())
        return;
    if (_pending_bytes > _limits.max_queued_bytes) {
        log(log_rtmpserver, WARNING, "player does not keep up, closing: fd=", fileno(), " queued=", _pending_bytes);
        kill();
        return;
    }
    _pending_bytes += buffer->data().size;
    _pending.push_back(std::move(buffer));
}

void RtmpServer::flush() {
    // Output waiting for a write event goes then, with what was queued behind it.
    if (_pending_bytes == 0 || is_closed() || !m_writequeue.empty())
        return;
    try {
        if (!write_pending())
            send(new PendingWrite(*this));
    } catch (utility::OSError const& e) {
        // A broken pipe or a reset is the player gone.
        if (e.error() == EPIPE || e.error() == ECONNRESET) {
            pub_on_hup();
        } else {
            limited(log_rtmpserver, WARNING, "writing to a player failed, closing: ", e.what());
            kill();
        }
    }
}

// Writes the list, write_buffers at a time, until it is written or the socket is full;
// true when it is written. Throws utility::OSError on a hard error.
bool RtmpServer::write_pending() {
    while (_first < _pending.size()) {
        std::array<iovec, write_buffers> iov;
        std::size_t n = 0;
        std::size_t bytes = 0;
        for (; n < iov.size() && _first + n < _pending.size(); ++n) {
            auto const d = _pending[_first + n]->data();
            std::size_t const skip = n == 0 ? _offset : 0;
            iov[n] = {const_cast<unsigned char*>(d.data) + skip, std::size_t(d.size) - skip};
            bytes += iov[n].iov_len;
        }
        // sendmsg, not writev: a socket's own call skips the file layer's work on every
        // write, a good part of what a small write costs.
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        ssize_t const rc = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc == -1 && errno == EAGAIN)
            return false;
        if (rc == -1)
            throw utility::OSError(errno, "sendmsg");
        reset_inactivity_timer();
        written(std::size_t(rc));
        if (std::size_t(rc) < bytes)
            return false;
    }
    return true;
}

// Lets go of what n more bytes wrote out.
void RtmpServer::written(std::size_t n) {
    _pending_bytes -= n;
    n += _offset;
    while (_first < _pending.size() && n >= _pending[_first]->data().size) {
        n -= _pending[_first]->data().size;
        _pending[_first++].reset();
    }
    _offset = n;
    if (_first == _pending.size()) {
        _pending.clear();
        _first = 0;
        if (_pending.capacity() > pending_kept)
            _pending.shrink_to_fit();
    } else if (_first > _pending.size() / 2) {
        _pending.erase(_pending.begin(), _pending.begin() + std::ptrdiff_t(_first));
        _first = 0;
    }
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
        log(log_rtmpserver, WARNING, "application ", AMF::printable(_appname), " not found");
        return false;
    }
    auto& info = entry->second;
    std::vector<boost::weak_ptr<RtmpServer>> live;
    for (auto const& s : info.sinks)
        if (!s.expired())
            live.push_back(s);
    if (info.max_sinks != 0 && live.size() >= info.max_sinks) {
        if (!info.evict_oldest) {
            log(log_rtmpserver, WARNING, "application ", AMF::printable(_appname), " is full (", info.max_sinks,
                " players)");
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
    log(log_rtmpserver, NOTICE, "app=", AMF::printable(_appname), " playing stream(", AMF::printable(name),
        "):", line.str());
    RtmpParser::process_play(header, values);
    _playing = true;
}

// A sequence header goes alone, at time 0, before the media of its chunk stream.
void RtmpServer::send_header(std::uint8_t type, std::vector<std::uint8_t> const& body) {
    RTMP::Header h(12, RtmpMediaMessage::chunk_stream(type), 0);
    h.ms_id_ = 1;
    RTMP::PacketWriter w(h, type, std::uint32_t(w_chunk_size()));
    w.writeRawBytes(body.data(), body.size());
    send_reply(w.finish());
    (type == RtmpMediaMessage::VIDEO ? _video_seq : _audio_seq).reset();
    if (type == RtmpMediaMessage::AUDIO)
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
    auto const& feed = entry->second.feed;
    auto const* video = feed.video();
    auto const* audio = feed.audio();
    log(log_rtmpserver, DEBUG, "sending metadata");
    _metadata_sent = true;

    AMF::Object meta;
    if (video) {
        meta.append("width", double(video->width()));
        meta.append("height", double(video->height()));
        if (video->aspect().numerator() != 0)
            meta.append("aspect", ratio(video->aspect()));
        meta.append("framerate", ratio(video->fps()));
        meta.append("videocodecid", double(feed.video_codec_id()));
    }
    if (audio) {
        meta.append("audiosamplerate", double(audio->freq()));
        meta.append("audiocodecid", double(feed.audio_codec_id()));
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

    if (auto body = feed.video_header(); !body.empty())
        send_header(RtmpMediaMessage::VIDEO, body);
    if (audio && audio->extradata().second > 0) {
        auto [data, size] = audio->extradata();
        send_header(RtmpMediaMessage::AUDIO, feed.audio_header(reinterpret_cast<std::uint8_t const*>(data), size));
    }
}

void RtmpServer::push_message(RtmpMediaMessage const& message, RtmpFeed const& feed) {
    if (!_playing || is_closed())
        return;
    send_metadata();
    if (!_metadata_sent) {
        log(log_rtmpserver, DEBUG, "metadata not sent yet");
        return;
    }
    if (!_kw_sent) {
        if (!message.video() || !message.key())
            return;
        _kw_sent = true;
    }
    if (!_ts_offset)
        _ts_offset = message.ms();
    if (message.ms() < *_ts_offset)
        return;
    if (auto const& config = message.audio_config(); config && !_audio_header_sent)
        send_header(RtmpMediaMessage::AUDIO, feed.audio_header(config->data(), config->size()));
    // The player's own timestamps start at its join: its first message of each chunk
    // stream goes alone with its own time, and from then on it is queued the bytes every
    // player shares, whose headers carry only the time since the message before.
    auto& last = message.video() ? _video_seq : _audio_seq;
    auto const chunk_size = std::uint32_t(w_chunk_size());
    if (last && message.continues(*last))
        send_reply(message.continued(chunk_size));
    else
        send_reply(message.alone(chunk_size, std::uint32_t(message.ms() - *_ts_offset)));
    last = message.seq();
}

RtmpServerFactory::RtmpServerFactory(RtmpLimits const& limits) : _limits(limits) {
    set_per_address_limit(limits.max_per_address);
}

utility::Protocol::sptr RtmpServerFactory::create(sockaddr*, size_t) {
    if (RtmpServer::live_count() >= _limits.max_connections) {
        log(log_rtmpserver, WARNING, "connection refused: ", _limits.max_connections, " connections already open");
        return {};
    }
    // Made apart from its reference counts: the weak references a closed player leaves
    // behind for a while (its timers', the per-address cap's, the application's) then
    // keep those counts only, not the player with its parser and queue.
    return boost::shared_ptr<RtmpServer>(std::make_unique<RtmpServer>(_limits));
}

}  // namespace zq::korvalis::tessaline
