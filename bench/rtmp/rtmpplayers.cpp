// The load client of bench/rtmp/run: PLAYERS RTMP players of one live stream on
// 127.0.0.1, spread over PROCESSES processes with one epoll loop each, so that the
// client is not what limits the server. Every player does what a real one does:
// handshake, connect, createStream, play, a buffer length, acknowledgements of what it
// read, and reads every chunk. Once all players have started (or failed), or a deadline
// has passed, every process waits WARMUP_S more and then measures SECONDS: the media
// bytes each player received and how far its newest audio and video timestamps moved.
//
//   bench_rtmpplayers PORT APP STREAM PLAYERS PROCESSES WARMUP_S SECONDS STREAM_BYTES_PER_S
//
// A player keeps up when it connected, got the metadata, audio and video, lost no
// connection, its audio and video time both advanced by at least 95% of the wall time,
// and it received at least 95% of STREAM_BYTES_PER_S for that time.
// Prints one line:
//   players= connected= complete= keeping_up= errors= min_kbps= median_kbps= client_cpu_pct=
// complete: players that got the metadata, audio and video; client_cpu_pct: the busiest
// client process's CPU share during the measured window.
#include "tessaline/rtmp/packetwriter.hpp"
#include "tessaline/rtmp/rtmpparser.hpp"
#include "utility/logger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double keep_up_share = 0.95;
// Players between their connect and their play command, per process: a burst of
// thousands of connects at once would measure the listen backlog, not the streaming.
constexpr std::size_t handshakes_in_flight = 16;
// Players of one process are served a few chunks at a time, so none waits long.
constexpr int reads_per_event = 4;
constexpr std::size_t handshake_size = 1 + 2 * 1536;

enum : std::uint8_t { SET_CHUNK_SIZE = 1, USER_CONTROL = 4, WINDOW_ACK_SIZE = 5, COMMAND = 20 };
enum : std::uint8_t { CONTROL_CS = 2, CONNECTION_CS = 3, STREAM_CS = 8 };

// What a player reports; written by its process into memory shared with the parent.
struct Result {
    bool connected;
    bool metadata;
    bool audio;
    bool video;
    bool failed;
    std::uint64_t bytes;      // media bytes in the window
    std::int64_t advance_ms;  // the lesser advance of the audio and the video time
    std::int64_t window_ms;
};

// The schedule the processes share: how many are ready, and when the window opens.
struct Control {
    int ready;
    std::int64_t measure_from_ns;  // steady clock; 0 until set
};

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](timeval const& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

bool is_text(AMF::Value const& v, char const* text) {
    auto const* s = boost::get<std::string>(&v);
    return s && *s == text;
}

struct Target {
    int port;
    std::string app;
    std::string stream;
};

// One player's connection. The chunk stream after the handshake goes through the
// library's parser, which also acknowledges what was read.
class Player : public RtmpParser {
public:
    Player(Target const& target, std::size_t index, int epoll)
        : RtmpParser(&RtmpParser::STARTPACKET), _target(target), _index(index), _epoll(epoll) {}
    ~Player() override {
        if (_fd >= 0)
            ::close(_fd);
    }

    // Opens the connection and queues C0 and C1.
    void start() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (_fd < 0)
            return fail("socket", std::strerror(errno));
        // Players come from addresses 127.0.1.x, 64 from each, as they would from
        // addresses of their own: a server's per-address cap is not what is measured.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000101 + std::uint32_t(_index / 64));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(std::uint16_t(_target.port));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return fail("bind", std::strerror(errno));
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
            return fail("connect", std::strerror(errno));
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = _index;
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _fd, &ev);
        _watching_output = true;
        std::string c0c1(1 + 1536, '\0');
        c0c1[0] = 3;
        for (std::size_t i = 9; i < c0c1.size(); ++i)
            c0c1[i] = char(std::rand());
        _out = std::move(c0c1);
    }

    void on_event(std::uint32_t events) {
        if (_failed)
            return;
        if (!_result.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                return fail("connect", std::strerror(err));
            _result.connected = true;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            read();
        if (!_failed && (events & EPOLLOUT))
            flush();
    }

    // Done starting: playing audio and video, or failed.
    bool started() const { return _failed || (_result.audio && _result.video); }
    // Between connect and the play command.
    bool handshaking() const { return !_failed && !_play_sent; }

    void open_window() {
        _bytes_at_open = _media_bytes;
        _newest_at_open = _newest;
    }

    Result close_window(std::int64_t window_ms) {
        Result r = _result;
        r.failed = _failed;
        r.window_ms = window_ms;
        r.bytes = _media_bytes - _bytes_at_open;
        r.advance_ms = std::min(advance(AUDIO_TIME), advance(VIDEO_TIME));
        return r;
    }

protected:
    void send_reply(IBuffer::sptr buffer) override {
        auto [data, size] = buffer->data();
        _out.append(reinterpret_cast<char const*>(data), std::size_t(size));
    }

    void on_rtmp_invoke2(RTMP::Header*, AMF::Array const& values) override {
        auto const* name = boost::get<std::string>(&values.at(0));
        auto const* transaction = values.size() > 1 ? boost::get<double>(&values[1]) : nullptr;
        if (!name)
            return;
        if (*name == "_error")
            return fail("command", "the server answered _error");
        if (*name == "onStatus" && values.size() > 3 && is_text(AMF::lookup(values[3], "level"), "error"))
            return fail("play", "the server answered a status of level error");
        if (*name != "_result" || !transaction)
            return;
        if (*transaction == 1) {
            send_window_ack_size();
            send_command(CONNECTION_CS, 0, [](RTMP::PacketWriter& w) {
                w.writeString("createStream");
                w.writeDouble(2);
                w.writeNull();
            });
        } else if (*transaction == 2 && values.size() > 3 && boost::get<double>(&values[3])) {
            play(std::uint32_t(boost::get<double>(values[3])));
        }
    }

    void on_rtmp_metadata(RTMP::Header*, AMF::Array const& values) override {
        // "onMetaData" comes first, or after "@setDataFrame".
        for (auto const& v : values)
            _result.metadata = _result.metadata || is_text(v, "onMetaData");
    }

    void on_rtmp_audio(RTMP::Header* h) override { media(AUDIO_TIME, *h); }
    void on_rtmp_video(RTMP::Header* h) override { media(VIDEO_TIME, *h); }

private:
    enum Kind { AUDIO_TIME, VIDEO_TIME };

    void media(Kind kind, RTMP::Header const& h) {
        (kind == AUDIO_TIME ? _result.audio : _result.video) = true;
        _media_bytes += h.size();
        // The parser's time of the message: relative to its chunk stream's first one and
        // never going back.
        auto& newest = _newest[kind];
        newest = std::max(newest.value_or(0), std::int64_t(h.calc_ts_));
    }

    std::int64_t advance(Kind kind) const {
        if (!_newest[kind] || !_newest_at_open[kind])
            return 0;
        return *_newest[kind] - *_newest_at_open[kind];
    }

    void read() {
        char buf[65536];
        for (int i = 0; i < reads_per_event; ++i) {
            ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n == 0)
                return fail("read", "closed by the server");
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    return fail("read", std::strerror(errno));
                break;
            }
            try {
                consume(std::span(buf, std::size_t(n)));
            } catch (std::exception const& e) {
                return fail("stream", e.what());
            }
            if (_failed)
                return;
        }
        flush();
    }

    void consume(std::span<char const> bytes) {
        if (_handshake.size() < handshake_size) {
            auto take = std::min(bytes.size(), handshake_size - _handshake.size());
            _handshake.append(bytes.data(), take);
            bytes = bytes.subspan(take);
            if (_handshake.size() < handshake_size)
                return;
            if (_handshake[0] != 3)
                throw std::runtime_error("wrong RTMP version from the server");
            // C2 echoes S1.
            _out.append(_handshake, 1, 1536);
            send_connect();
        }
        if (!bytes.empty())
            parse_data(bytes.data(), bytes.size());
    }

    void send_command(std::uint8_t cs, std::uint32_t stream, auto const& fill) {
        RTMP::Header h(12, cs, 0);
        h.ms_id_ = std::uint8_t(stream);
        RTMP::PacketWriter w(h, COMMAND, std::uint32_t(w_chunk_size()));
        fill(w);
        send_reply(w.finish());
    }

    void send_control(std::uint8_t type, std::vector<std::uint8_t> const& payload) {
        RTMP::PacketWriter w(RTMP::Header(12, CONTROL_CS, 0), type, std::uint32_t(w_chunk_size()));
        w.writeRawBytes(payload.data(), payload.size());
        send_reply(w.finish());
    }

    void send_connect() {
        std::string const url = "rtmp://127.0.0.1:" + std::to_string(_target.port) + "/" + _target.app;
        send_command(CONNECTION_CS, 0, [&](RTMP::PacketWriter& w) {
            w.writeString("connect");
            w.writeDouble(1);
            AMF::Object o;
            o.append("app", AMF::Value(_target.app));
            o.append("flashVer", AMF::Value(std::string("LNX 9,0,124,2")));
            o.append("tcUrl", AMF::Value(url));
            o.append("fpad", AMF::Value(AMF::False()));
            o.append("capabilities", 15.0);
            o.append("audioCodecs", 4071.0);
            o.append("videoCodecs", 252.0);
            o.append("videoFunction", 1.0);
            w.writeObject(o);
        });
    }

    void send_window_ack_size() {
        send_control(WINDOW_ACK_SIZE, {0x00, 0x26, 0x25, 0xA0});  // 2500000
    }

    void play(std::uint32_t stream) {
        send_command(STREAM_CS, stream, [&](RTMP::PacketWriter& w) {
            w.writeString("play");
            w.writeDouble(3);
            w.writeNull();
            w.writeString(_target.stream);
            w.writeDouble(-2000);
        });
        // Set Buffer Length: 3000 ms on the play stream.
        send_control(USER_CONTROL, {0, 3, std::uint8_t(stream >> 24), std::uint8_t(stream >> 16),
                                    std::uint8_t(stream >> 8), std::uint8_t(stream), 0, 0, 0x0B, 0xB8});
        _play_sent = true;
    }

    void flush() {
        while (!_out.empty()) {
            ssize_t n = ::send(_fd, _out.data(), _out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                return fail("write", std::strerror(errno));
            }
            _out.erase(0, std::size_t(n));
        }
        watch_output(!_out.empty());
    }

    void watch_output(bool on) {
        if (on == _watching_output)
            return;
        epoll_event ev{};
        ev.events = EPOLLIN | (on ? std::uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = _index;
        ::epoll_ctl(_epoll, EPOLL_CTL_MOD, _fd, &ev);
        _watching_output = on;
    }

    void fail(char const* what, char const* why) {
        if (_failed)
            return;
        _failed = true;
        std::fprintf(stderr, "player %zu: %s: %s\n", _index, what, why);
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    Target const& _target;
    std::size_t _index;
    int _epoll;
    int _fd = -1;
    bool _watching_output = false;
    bool _play_sent = false;
    bool _failed = false;
    std::string _handshake;
    std::string _out;
    Result _result{};
    std::uint64_t _media_bytes = 0;
    std::array<std::optional<std::int64_t>, 2> _newest;
    std::uint64_t _bytes_at_open = 0;
    std::array<std::optional<std::int64_t>, 2> _newest_at_open;
};

struct Settings {
    Target target;
    std::size_t players;
    std::size_t processes;
    milliseconds warmup;
    milliseconds window;
    double stream_bytes_per_s;
};

// One process's share of the players: connects them a few at a time, reports ready
// once they have all started, and measures the window the parent opens.
void run_players(Settings const& s, std::size_t first, std::size_t count, Control& control, std::span<Result> results,
                 double& cpu_share) {
    int const epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Player>> players;
    for (std::size_t i = 0; i < count; ++i)
        players.push_back(std::make_unique<Player>(s.target, first + i, epoll));
    std::size_t next = 0;
    bool reported = false;
    std::optional<Clock::time_point> opened;
    double cpu_at_open = 0;
    std::vector<epoll_event> events(std::max<std::size_t>(count, 1));
    for (;;) {
        if (next < count) {
            std::size_t const in_flight =
                std::size_t(std::count_if(players.begin(), players.begin() + std::ptrdiff_t(next),
                                          [](auto const& p) { return p->handshaking(); }));
            for (std::size_t n = in_flight; n < handshakes_in_flight && next < count; ++n)
                players[next++]->start();
        }
        if (!reported && next == count &&
            std::all_of(players.begin(), players.end(), [](auto const& p) { return p->started(); })) {
            std::atomic_ref<int>(control.ready).fetch_add(1);
            reported = true;
        }
        auto const now = Clock::now();
        auto const from = std::atomic_ref<std::int64_t>(control.measure_from_ns).load();
        if (!opened && from != 0 && ns_of(now) >= from) {
            opened = now;
            cpu_at_open = cpu_seconds();
            for (auto& p : players)
                p->open_window();
        }
        if (opened && now >= *opened + s.window) {
            auto const window = std::chrono::duration_cast<milliseconds>(now - *opened);
            for (std::size_t i = 0; i < count; ++i)
                results[first + i] = players[i]->close_window(window.count());
            cpu_share = (cpu_seconds() - cpu_at_open) / std::chrono::duration<double>(window).count();
            break;
        }
        int timeout = 50;
        if (opened)
            timeout = int(std::clamp<std::int64_t>(
                std::chrono::duration_cast<milliseconds>(*opened + s.window - now).count(), 0, 50));
        else if (from != 0)
            timeout = int(std::clamp<std::int64_t>((from - ns_of(now)) / 1000000, 0, 50));
        int const n = ::epoll_wait(epoll, events.data(), int(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            auto const& ev = events[std::size_t(i)];
            players[ev.data.u64 - first]->on_event(ev.events);
        }
    }
    players.clear();
    ::close(epoll);
}

std::string summary(Settings const& s, std::span<Result const> results, std::span<double const> cpu) {
    std::size_t connected = 0, complete = 0, keeping_up = 0, errors = 0;
    std::vector<double> kbps;
    for (auto const& r : results) {
        bool const whole = r.connected && r.metadata && r.audio && r.video;
        double const seconds = double(r.window_ms) / 1000.0;
        connected += r.connected;
        complete += whole;
        errors += r.failed;
        keeping_up += whole && !r.failed && double(r.advance_ms) >= keep_up_share * double(r.window_ms) &&
                      double(r.bytes) >= keep_up_share * s.stream_bytes_per_s * seconds;
        kbps.push_back(seconds > 0 ? double(r.bytes) * 8 / 1000 / seconds : 0);
    }
    std::sort(kbps.begin(), kbps.end());
    double const busiest = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
    char line[256];
    std::snprintf(line, sizeof line,
                  "players=%zu connected=%zu complete=%zu keeping_up=%zu errors=%zu min_kbps=%.0f median_kbps=%.0f "
                  "client_cpu_pct=%.0f",
                  results.size(), connected, complete, keeping_up, errors, kbps.empty() ? 0.0 : kbps.front(),
                  kbps.empty() ? 0.0 : kbps[(kbps.size() - 1) / 2], busiest * 100);
    return line;
}

template <class T>
std::span<T> shared_array(std::size_t n) {
    void* p = ::mmap(nullptr, std::max<std::size_t>(n, 1) * sizeof(T), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return {static_cast<T*>(p), n};
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_rtmpplayers PORT APP STREAM PLAYERS PROCESSES WARMUP_S SECONDS STREAM_BYTES_PER_S\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9)
        return usage();
    auto const seconds = [](char const* text) {
        return std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(std::atof(text)));
    };
    Settings const s{{std::atoi(argv[1]), argv[2], argv[3]},
                     std::size_t(std::atol(argv[4])),
                     std::size_t(std::atol(argv[5])),
                     seconds(argv[6]),
                     seconds(argv[7]),
                     std::atof(argv[8])};
    if (s.target.port <= 0 || s.players == 0 || s.processes == 0 || s.window.count() <= 0 || s.stream_bytes_per_s <= 0)
        return usage();
    utility::logger::adjust_default_category(utility::logger::ERROR);

    // Memory the processes share with this one: the schedule, every player's result and
    // every process's CPU share.
    auto control = shared_array<Control>(1);
    auto results = shared_array<Result>(s.players);
    auto cpu = shared_array<double>(s.processes);
    auto const processes = std::min(s.processes, s.players);
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < processes; ++i) {
        std::size_t const first = s.players * i / processes;
        std::size_t const last = s.players * (i + 1) / processes;
        pid_t const pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) {
            std::srand(unsigned(::getpid()));
            run_players(s, first, last - first, control[0], results, cpu[i]);
            std::fflush(stderr);
            ::_exit(0);
        }
        children.push_back(pid);
    }

    // The window opens WARMUP_S after every player has started, or after a deadline that
    // grows with the players: those not started by then do not keep up.
    auto const deadline = Clock::now() + std::chrono::seconds(30) + milliseconds(10) * std::int64_t(s.players);
    while (std::atomic_ref<int>(control[0].ready).load() < int(processes) && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    std::atomic_ref<std::int64_t>(control[0].measure_from_ns).store(ns_of(Clock::now() + s.warmup));

    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a client process failed\n");
            return 1;
        }
    }
    std::printf("%s\n", summary(s, results, cpu.first(processes)).c_str());
}
