// An open-loop HTTP/1.1 load client for the benchmarks, on keep-alive connections to
// 127.0.0.1. Requests leave on a fixed schedule whether or not earlier ones were
// answered, and each latency runs from the scheduled time, so a stalled server shows
// in the figures instead of slowing the client down.
//
//   httpload rate PORT PATH RATE SECONDS CONNECTIONS
//     RATE requests a second in all, spread over CONNECTIONS.
//   httpload players PORT PLAYLIST SEGMENT PLAYERS INTERVAL_MS SECONDS
//     every player fetches PLAYLIST every INTERVAL_MS on a connection of its own, and
//     SEGMENT after each playlist; players start spread over one interval.
//   httpload live PORT BASE QUALITIES PLAYERS INTERVAL_MS SPREAD_MS SECONDS NEWEST
//     players of a live channel (bench/hlsserver): player i plays quality i of the
//     list QUALITIES (name:bytes,... the size of a segment of each) in turn, fetching
//     BASE<name>.m3u8 every INTERVAL_MS, all of them within SPREAD_MS of each other, and
//     after its first playlist the NEWEST segments it lists, after each later one those
//     listed after the last it fetched, as a player of a live stream does; with
//     INTERVAL_MS 0 a player asks for a playlist and its NEWEST segments again and again,
//     as soon as it has them. Every segment must be as long as its quality's, and
//     the bytes of every eighth segment of a player are compared with those its name
//     makes (bench/http/livesegment.hpp); an answer that fails either counts as bad.
//
// Prints one line: requests= non2xx= errors= unanswered= p50_us= p99_us= max_us= mbytes=
// bytes= playlists= segments= checked= bad=
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

#include "livesegment.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

struct Stats {
    std::vector<int64_t> latencies_us;
    long non2xx = 0;
    long errors = 0;
    long unanswered = 0;
    uint64_t bytes = 0;
    long playlists = 0;
    long segments = 0;
    long checked = 0;
    long bad = 0;
};

// One request waiting to be sent or answered: its path and the time it was due, and
// what its answer must hold: its body kept for the caller, its length, its bytes.
struct Request {
    Request(std::string p, Clock::time_point d, bool keep = false) : path(std::move(p)), due(d), keep_body(keep) {}

    std::string path;
    Clock::time_point due;
    bool keep_body = false;
    std::optional<size_t> length;
    std::optional<livesegment::Bytes> bytes;
};

// One keep-alive connection; requests go out one at a time, in order.
class Connection {
public:
    // Connections come from loopback addresses 127.0.1.x, a few dozen from each, as
    // players do from addresses of their own: no per-address cap of a server is met.
    Connection(int port, size_t index, Stats& stats) : _stats(stats) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000101 + static_cast<uint32_t>(index / 32));
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            std::perror("bind");
            std::exit(1);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(_fd); }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    int fd() const { return _fd; }
    size_t pending() const { return _queue.size(); }

    void submit(Request r) {
        _queue.push_back(std::move(r));
        if (_queue.size() == 1)
            send_head();
    }

    // Reads what arrived; done(request, body) runs for every answer completed.
    template <class OnDone>
    void on_readable(OnDone const& done) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ++_stats.errors;
                std::fprintf(stderr, "connection lost\n");
                std::exit(1);
            }
            if (n < 0)
                return;
            _stats.bytes += static_cast<uint64_t>(n);
            consume(buf, static_cast<size_t>(n), done);
        }
    }

private:
    void send_head() {
        std::string const req = "GET " + _queue.front().path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(_fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            std::perror("send");
            std::exit(1);
        }
    }

    template <class OnDone>
    void consume(char const* p, size_t n, OnDone const& done) {
        while (n > 0) {
            if (_body_left == 0 && !_in_head) {
                _in_head = true;
                _head.clear();
            }
            if (_in_head) {
                size_t take = 0;
                while (take < n && !_head.ends_with("\r\n\r\n"))
                    _head.push_back(p[take++]);
                p += take;
                n -= take;
                if (!_head.ends_with("\r\n\r\n"))
                    return;
                _in_head = false;
                _status = std::atoi(_head.c_str() + 9);
                auto cl = _head.find("Content-Length: ");
                _body_left = cl == std::string::npos ? 0 : std::strtoull(_head.c_str() + cl + 16, nullptr, 10);
                _body_length = _body_left;
                _body.clear();
                _same = true;
            }
            size_t take = std::min<size_t>(n, _body_left);
            Request& r = _queue.front();
            if (r.keep_body)
                _body.append(p, take);
            if (r.bytes)
                _same &= r.bytes->matches(p, take);
            _body_left -= take;
            p += take;
            n -= take;
            if (_body_left == 0)
                finish(done);
        }
    }

    template <class OnDone>
    void finish(OnDone const& done) {
        Request const r = std::move(_queue.front());
        _queue.pop_front();
        _stats.latencies_us.push_back(std::chrono::duration_cast<Micros>(Clock::now() - r.due).count());
        if (_status < 200 || _status > 299)
            ++_stats.non2xx;
        if (r.length && *r.length != _body_length)
            bad(r, "a body of " + std::to_string(_body_length) + " bytes, expected " + std::to_string(*r.length));
        else if (r.bytes && !_same)
            bad(r, "bytes other than its name makes");
        else if (r.bytes)
            ++_stats.checked;
        if (!_queue.empty())
            send_head();
        done(r, _body);
    }

    void bad(Request const& r, std::string const& what) {
        if (_stats.bad++ == 0)
            std::fprintf(stderr, "%s: %s\n", r.path.c_str(), what.c_str());
    }

    int _fd;
    Stats& _stats;
    std::deque<Request> _queue;
    std::string _head;
    bool _in_head = false;
    uint64_t _body_left = 0;
    uint64_t _body_length = 0;
    std::string _body;
    bool _same = true;
    int _status = 0;
};

// Timed submissions: (due time, connection index, path).
struct Due {
    Clock::time_point at;
    size_t conn;
    std::string const* path;
    bool keep_body = false;
    bool operator>(Due const& o) const { return at > o.at; }
};
using Schedule = std::priority_queue<Due, std::vector<Due>, std::greater<>>;
using Connections = std::vector<std::unique_ptr<Connection>>;

int64_t percentile(std::vector<int64_t>& v, double q) {
    if (v.empty())
        return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

// Runs the schedule until end, then waits up to a second for answers still owed.
template <class OnDone>
void run(Connections const& conns, Schedule& schedule, Clock::time_point end, OnDone const& done) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < conns.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i]->fd(), &ev);
    }
    std::vector<epoll_event> events(conns.size());
    auto owed = [&] {
        return std::any_of(conns.begin(), conns.end(), [](auto const& c) { return c->pending() != 0; });
    };
    auto const drain_until = end + std::chrono::seconds(1);
    for (;;) {
        auto now = Clock::now();
        while (!schedule.empty() && schedule.top().at <= now) {
            Due d = schedule.top();
            schedule.pop();
            if (d.at < end)
                conns[d.conn]->submit({*d.path, d.at, d.keep_body});
        }
        if ((schedule.empty() || now >= end) && (!owed() || now >= drain_until))
            break;
        auto next = schedule.empty() || now >= end ? drain_until : schedule.top().at;
        int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), std::max(timeout, 0));
        for (int i = 0; i < n; ++i) {
            size_t idx = events[static_cast<size_t>(i)].data.u64;
            conns[idx]->on_readable([&](Request const& r, std::string const& body) { done(idx, r, body); });
        }
    }
    ::close(ep);
}

void report(Stats& s, Connections const& conns) {
    for (auto const& c : conns)
        s.unanswered += static_cast<long>(c->pending());
    long const requests = static_cast<long>(s.latencies_us.size());
    int64_t const p50 = percentile(s.latencies_us, 0.50);
    int64_t const p99 = percentile(s.latencies_us, 0.99);
    int64_t const mx = s.latencies_us.empty() ? 0 : *std::max_element(s.latencies_us.begin(), s.latencies_us.end());
    std::printf(
        "requests=%ld non2xx=%ld errors=%ld unanswered=%ld p50_us=%lld p99_us=%lld max_us=%lld mbytes=%llu bytes=%llu "
        "playlists=%ld segments=%ld checked=%ld bad=%ld\n",
        requests, s.non2xx, s.errors, s.unanswered, static_cast<long long>(p50), static_cast<long long>(p99),
        static_cast<long long>(mx), static_cast<unsigned long long>(s.bytes / 1000000),
        static_cast<unsigned long long>(s.bytes), s.playlists, s.segments, s.checked, s.bad);
}

// The segment URIs a playlist lists, as paths on the server: an absolute URI loses its
// scheme and host, a relative one is taken from the playlist's folder.
std::vector<std::string> listed_segments(std::string const& playlist_path, std::string const& body) {
    std::vector<std::string> paths;
    std::istringstream lines(body);
    std::string const folder = playlist_path.substr(0, playlist_path.rfind('/') + 1);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line.starts_with("http://") || line.starts_with("https://")) {
            auto const path = line.find('/', line.find("//") + 2);
            paths.push_back(path == std::string::npos ? "/" : line.substr(path));
        } else {
            paths.push_back(line[0] == '/' ? line : folder + line);
        }
    }
    return paths;
}

// The quality and file a segment path ends with ("hd/1714554000000.ts"): the name its
// bytes come from.
std::string segment_name(std::string const& path) {
    auto const file = path.rfind('/');
    auto const quality = file == 0 || file == std::string::npos ? std::string::npos : path.rfind('/', file - 1);
    return quality == std::string::npos ? path : path.substr(quality + 1);
}

// The players of a live channel: see the usage at the top.
void live(int port, std::string const& base, std::string const& qualities, size_t players, int interval_ms,
          int spread_ms, double seconds, size_t newest, Stats& stats, Connections& conns) {
    std::vector<std::string> playlists;
    std::map<std::string, size_t> sizes;
    std::istringstream list(qualities);
    for (std::string item; std::getline(list, item, ',');) {
        auto const colon = item.find(':');
        std::string const name = item.substr(0, colon);
        playlists.push_back(base + name + ".m3u8");
        sizes[name] = colon == std::string::npos ? 0 : std::strtoull(item.c_str() + colon + 1, nullptr, 10);
    }
    for (size_t i = 0; i < players; ++i)
        conns.push_back(std::make_unique<Connection>(port, i, stats));
    Schedule schedule;
    auto const start = Clock::now() + std::chrono::milliseconds(100);
    auto const end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto const interval = std::chrono::milliseconds(interval_ms);
    for (size_t i = 0; i < players; ++i) {
        auto at = start + std::chrono::milliseconds(spread_ms) * static_cast<long>(i) / static_cast<long>(players);
        do
            schedule.push({at, i, &playlists[i % playlists.size()], true});
        while (interval_ms > 0 && (at += interval) < end);
    }
    std::vector<size_t> fetched(players);
    std::vector<std::string> last(players);
    run(conns, schedule, end, [&](size_t idx, Request const& r, std::string const& body) {
        Connection& c = *conns[idx];
        if (r.keep_body) {
            ++stats.playlists;
            std::vector<std::string> const listed =
                body.starts_with("#EXTM3U") ? listed_segments(r.path, body) : std::vector<std::string>{};
            if (listed.size() < std::max<size_t>(newest, 1)) {
                if (stats.bad++ == 0)
                    std::fprintf(stderr, "%s: not a playlist of %zu segments at least\n", r.path.c_str(),
                                 std::max<size_t>(newest, 1));
            }
            size_t from = listed.size() - std::min(newest, listed.size());
            auto const seen = std::find(listed.begin(), listed.end(), last[idx]);
            if (interval_ms > 0 && seen != listed.end())
                from = static_cast<size_t>(seen - listed.begin()) + 1;
            if (from < listed.size())
                last[idx] = listed.back();
            for (size_t k = from; k < listed.size(); ++k) {
                std::string const name = segment_name(listed[k]);
                auto const size = sizes.find(name.substr(0, name.find('/')));
                Request segment{listed[k], Clock::now()};
                segment.length = size == sizes.end() ? 0 : size->second;
                if (fetched[idx]++ % 8 == 0)
                    segment.bytes.emplace(name);
                c.submit(std::move(segment));
            }
        } else {
            ++stats.segments;
        }
        if (interval_ms == 0 && c.pending() == 0 && Clock::now() < end)
            c.submit({playlists[idx % playlists.size()], Clock::now(), true});
    });
}

int usage() {
    std::fprintf(stderr,
                 "usage: httpload rate PORT PATH RATE SECONDS CONNECTIONS\n"
                 "       httpload players PORT PLAYLIST SEGMENT PLAYERS INTERVAL_MS SECONDS\n"
                 "       httpload live PORT BASE QUALITIES PLAYERS INTERVAL_MS SPREAD_MS SECONDS NEWEST\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    std::string const mode = argv[1];
    Stats stats;
    Connections conns;
    Schedule schedule;
    if (mode == "rate" && argc == 7) {
        int const port = std::atoi(argv[2]);
        std::string const path = argv[3];
        double const rate = std::atof(argv[4]);
        double const seconds = std::atof(argv[5]);
        size_t const nconn = static_cast<size_t>(std::atoi(argv[6]));
        for (size_t i = 0; i < nconn; ++i)
            conns.push_back(std::make_unique<Connection>(port, i, stats));
        auto const start = Clock::now() + std::chrono::milliseconds(100);
        auto const end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto const total = static_cast<size_t>(rate * seconds);
        for (size_t i = 0; i < total; ++i) {
            auto const at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(i) / rate));
            schedule.push({at, i % nconn, &path});
        }
        run(conns, schedule, end, [](size_t, Request const&, std::string const&) {});
    } else if (mode == "players" && argc == 8) {
        int const port = std::atoi(argv[2]);
        std::string const playlist = argv[3];
        std::string const segment = argv[4];
        size_t const players = static_cast<size_t>(std::atoi(argv[5]));
        auto const interval = std::chrono::milliseconds(std::atoi(argv[6]));
        double const seconds = std::atof(argv[7]);
        for (size_t i = 0; i < players; ++i)
            conns.push_back(std::make_unique<Connection>(port, i, stats));
        auto const start = Clock::now() + std::chrono::milliseconds(100);
        auto const end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (size_t i = 0; i < players; ++i)
            for (auto at = start + interval * static_cast<long>(i) / static_cast<long>(players); at < end;
                 at += interval)
                schedule.push({at, i, &playlist});
        // A player asks for its segment as soon as its playlist is in.
        run(conns, schedule, end, [&](size_t idx, Request const& r, std::string const&) {
            if (r.path == playlist)
                conns[idx]->submit({segment, Clock::now()});
        });
    } else if (mode == "live" && argc == 10) {
        live(std::atoi(argv[2]), argv[3], argv[4], static_cast<size_t>(std::atoi(argv[5])), std::atoi(argv[6]),
             std::atoi(argv[7]), std::atof(argv[8]), static_cast<size_t>(std::atoi(argv[9])), stats, conns);
    } else {
        return usage();
    }
    report(stats, conns);
}
