// Helpers of the RTMP tests: client bytes and messages, and a player on 127.0.0.1.
#pragma once

// Bytes and client messages as a player sends them, and a player that reads what the
// server sends with the library's own parser.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "live_server_helpers.hpp"
#include "tessaline/rtmp/amfreader.hpp"
#include "tessaline/rtmp/dynamicbuffer.hpp"
#include "tessaline/rtmp/packetwriter.hpp"
#include "tessaline/rtmp/rtmpbroadcaster.hpp"
#include "tessaline/rtmp/rtmpparser.hpp"
#include "tessaline/rtmp/rtmpregistry.hpp"

namespace tessaline_test {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(IBuffer::sptr const& b) {
    auto d = b->data();
    return Bytes(d.data, d.data + d.size);
}

inline std::string text_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += char(v);
    return s;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One message as a client sends it: type-0 header on chunk stream cs, cut at chunk.
inline Bytes client_message(std::uint8_t cs, std::uint8_t type, Bytes const& payload, int ts = 0,
                            std::uint32_t chunk = 128) {
    RTMP::PacketWriter w(RTMP::Header(12, cs, ts), type, chunk);
    w.writeRawBytes(payload.data(), payload.size());
    return bytes_of(w.finish());
}

inline Bytes command(std::uint8_t cs, std::initializer_list<AMF::Value> values) {
    RTMP::PacketWriter w(RTMP::Header(1, cs, 0), 20, 1 << 20);
    for (auto const& v : values) {
        if (auto const* s = boost::get<std::string>(&v))
            w.writeString(*s);
        else if (auto const* d = boost::get<double>(&v))
            w.writeDouble(*d);
        else if (auto const* o = boost::get<AMF::Object>(&v))
            w.writeObject(*o);
        else
            w.writeNull();
    }
    auto b = bytes_of(w.finish());
    return client_message(cs, 20, Bytes(b.begin() + 1, b.end()));
}

inline AMF::Object object(std::initializer_list<std::pair<char const*, AMF::Value>> pairs) {
    AMF::Object o;
    for (auto const& [k, v] : pairs)
        o.append(k, v);
    return o;
}

inline AMF::Value str(std::string s) {
    return AMF::Value(std::move(s));
}

// The listening port of this test process: the first RTMP filter opens it, and it then
// serves every application of the process.
inline int rtmp_port() {
    static int const port = free_port();
    return port;
}

// An application name no earlier test of this process used.
inline std::string fresh_app(std::string const& base) {
    static int count = 0;
    return base + "-" + std::to_string(++count);
}

// A video stream as an encoder announces it: 640x360 at 25 frames per second.
inline boost::intrusive_ptr<cmd::VideoStreamInfo const> video_stream(boost::intrusive_ptr<cmd::Channel const> c,
                                                                     std::string const& codec = "h264",
                                                                     std::string const& extradata = "",
                                                                     cmd::rational_type aspect = {16, 9},
                                                                     cmd::timebase_type tb = {1, 90000}) {
    return new cmd::VideoStreamInfoImpl(std::move(c), "video", codec, 100000, tb, extradata, 640, 360, {25, 1}, aspect,
                                        AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
}

// An audio stream whose time base is its sample rate.
inline boost::intrusive_ptr<cmd::AudioStreamInfo const> audio_stream(
    boost::intrusive_ptr<cmd::Channel const> c, std::string const& codec = "aac", std::uint32_t freq = 48000,
    char const* layout = "stereo", AVSampleFormat fmt = AV_SAMPLE_FMT_FLTP, std::string const& extradata = "") {
    return new cmd::AudioStreamInfoImpl(std::move(c), "audio", codec, 64000, {1, int(freq)}, extradata, freq,
                                        cmd::AudioLayout(layout), fmt, {}, nullptr);
}

// A packet holding these bytes.
inline MessagePtr media(boost::intrusive_ptr<cmd::StreamInfo const> s, cmd::ts_type dts, Bytes const& payload,
                        bool kf = false, cmd::ts_offset_type pts_offset = 0) {
    auto p = make_packet(std::move(s), dts, payload.size(), kf, pts_offset);
    std::copy(payload.begin(), payload.end(), p->data_storage());
    return p;
}

// The settings of a filter serving app on the process's port.
inline tl::RtmpBroadcaster::Params rtmp_params(std::string const& app, std::uint32_t max_clients = 0) {
    tl::RtmpBroadcaster::Params p;
    p.listen = "127.0.0.1:" + std::to_string(rtmp_port());
    p.application = app;
    p.max_clients = max_clients;
    return p;
}

// One RtmpBroadcaster and the channel it is told of.
struct RtmpApp {
    explicit RtmpApp(tl::RtmpBroadcaster::Params const& params)
        : name(params.application),
          channel(make_channel("channel " + name)),
          filter(boost::make_shared<tl::RtmpBroadcaster>(params)) {}

    // Feeds the channel and its streams, and runs the event loop until the registry
    // serves them.
    bool announce(boost::intrusive_ptr<cmd::StreamInfo const> v, boost::intrusive_ptr<cmd::StreamInfo const> a) {
        video = std::move(v);
        audio = std::move(a);
        feed(channel);
        feed(video);
        feed(audio);
        return run_loop_until([this] {
            auto entry = tl::broadcasters().find(name);
            return entry != tl::broadcasters().end() && entry->second.video == video && entry->second.audio == audio;
        });
    }
    bool announce() { return announce(video_stream(channel), audio_stream(channel)); }

    void feed(MessagePtr const& m) { filter->process(m); }

    std::string name;
    boost::intrusive_ptr<cmd::Channel const> channel;
    boost::intrusive_ptr<cmd::StreamInfo const> video;
    boost::intrusive_ptr<cmd::StreamInfo const> audio;
    boost::shared_ptr<tl::RtmpBroadcaster> filter;
};

// A player of the process's RTMP port, driven from the main thread: it connects when it
// starts its handshake, its commands are written at once, and what the server sends is
// read while the event loop runs. The server's S0 to S2 have the shape of a client's C0
// to C2, so the library's parser reads them, then the chunk stream, and hands every
// message to the hooks below.
class RtmpPlayer : public RtmpParser {
public:
    struct Message {
        std::uint8_t type = 0;
        std::uint8_t cs_id = 0;
        std::uint8_t ms_id = 0;
        std::uint32_t ts = 0;   // the message's time on its chunk stream
        bool relative = false;  // its header carried only the time since the message before
        bool extended = false;  // the timestamp came in the extended field
        Bytes body;             // audio and video
        AMF::Array values;      // data messages
    };

    RtmpPlayer() : RtmpParser(&RtmpParser::START) {}
    ~RtmpPlayer() override { leave(); }

    // Closes the socket without a word.
    void leave() {
        if (_fd != -1)
            ::close(_fd);
        _fd = -1;
    }

    // Keeps the socket's receive buffer at about bytes: a player that pauses then fills the
    // server's socket soon, and the rest of its output waits in the server.
    void narrow_window(int bytes) { ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    void write(Bytes const& b) { ASSERT_EQ(::send(_fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    // The handshake (the plain form: a zero version in C1) and, unless app is empty, the
    // connect and createStream commands.
    void connect(std::string const& app) {
        _fd = connect_to(rtmp_port());
        if (_fd != -1)
            ::fcntl(_fd, F_SETFL, O_NONBLOCK);
        Bytes c1(1536, 7);
        c1[4] = 0;
        write(cat({{3}, c1, c1}));
        if (!app.empty()) {
            write(command(3, {str("connect"), 1.0, object({{"app", str(app)}})}));
            write(command(3, {str("createStream"), 2.0, AMF::Value()}));
        }
    }

    // Connects to app and plays name; true once the play is answered, false when the
    // server closes the connection first.
    bool play(std::string const& app, std::string const& name = "live") {
        connect(app);
        write(command(8, {str("play"), 0.0, AMF::Value(), str(name)}));
        return run_until([this] { return started() || closed(); }) && started();
    }

    // Reads while the event loop runs until pred holds; false when the deadline passes.
    template <class Pred>
    bool run_until(Pred pred) {
        return read_until({this}, pred);
    }

    // The same for several players at once.
    template <class Pred>
    static bool read_until(std::initializer_list<RtmpPlayer*> players, Pred pred) {
        return run_loop_until([&] {
            for (auto* p : players)
                p->pump();
            return pred();
        });
    }

    // Runs the event loop until the server has closed the connection.
    bool wait_closed() {
        return run_until([this] { return closed(); });
    }

    bool closed() const { return _closed; }
    bool started() const {
        return std::find(statuses.begin(), statuses.end(), "NetStream.Play.Start") != statuses.end();
    }

    // The audio and video messages received, in order, the sequence headers included.
    std::vector<Message> media() const {
        std::vector<Message> out;
        for (auto const& m : messages)
            if (m.type == 8 || m.type == 9)
                out.push_back(m);
        return out;
    }

    std::size_t count(std::uint8_t type) const {
        return std::count_if(messages.begin(), messages.end(), [type](auto const& m) { return m.type == type; });
    }

    std::vector<Message> messages;      // data, audio and video, in order
    std::vector<std::string> statuses;  // the "code" of every onStatus

protected:
    // The player answers nothing: its parser's handshake reply and acknowledgements are
    // not for the server.
    void send_reply(IBuffer::sptr) override {}

    void on_rtmp_audio(RTMP::Header* h) override { record(*h); }
    void on_rtmp_video(RTMP::Header* h) override { record(*h); }
    void on_rtmp_metadata(RTMP::Header* h, AMF::Array const& values) override { record(*h).values = values; }
    void on_rtmp_invoke2(RTMP::Header*, AMF::Array const& values) override {
        if (values.size() > 3 && boost::get<std::string>(values[0]) == "onStatus")
            statuses.push_back(boost::get<std::string>(AMF::lookup(values[3], "code")));
    }

private:
    Message& record(RTMP::Header const& h) {
        Message m;
        m.type = std::uint8_t(h.opcode_);
        m.cs_id = h.cs_id_;
        m.ms_id = h.ms_id_;
        m.relative = h.timer_is_relative_;
        auto& time = _times[h.cs_id_];
        time = m.relative ? time + std::uint32_t(h.timer_) : std::uint32_t(h.timer_);
        m.ts = time;
        m.extended = h.extended_timestamp_;
        m.body.assign(h.data_.begin(), h.data_.end());
        return messages.emplace_back(std::move(m));
    }

    void pump() {
        while (_fd != -1 && !_closed) {
            char buf[16384];
            ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n > 0)
                parse_data(buf, std::size_t(n));
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            else if (n == 0 || errno != EINTR)
                _closed = true;  // end of stream or reset
        }
    }

    int _fd = -1;
    bool _closed = false;
    std::map<int, std::uint32_t> _times;  // the time of the last message of each chunk stream
};

}  // namespace tessaline_test
