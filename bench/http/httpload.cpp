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
//
// Prints one line: requests= non2xx= errors= unanswered= p50_us= p99_us= max_us= mbytes=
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
#include <memory>
#include <queue>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

struct Stats {
    std::vector<int64_t> latencies_us;
    long non2xx = 0;
    long errors = 0;
    long unanswered = 0;
    uint64_t bytes = 0;
};

// One request waiting to be sent or answered: its path and the time it was due.
struct Request {
    std::string const* path;
    Clock::time_point due;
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
        _queue.push_back(r);
        if (_queue.size() == 1)
            send_head();
    }

    // Reads what arrived; done(path) runs for every answer completed.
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
        std::string const req = "GET " + *_queue.front().path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
            }
            size_t take = std::min<size_t>(n, _body_left);
            _body_left -= take;
            p += take;
            n -= take;
            if (_body_left == 0)
                finish(done);
        }
    }

    template <class OnDone>
    void finish(OnDone const& done) {
        Request const r = _queue.front();
        _queue.pop_front();
        _stats.latencies_us.push_back(std::chrono::duration_cast<Micros>(Clock::now() - r.due).count());
        if (_status < 200 || _status > 299)
            ++_stats.non2xx;
        if (!_queue.empty())
            send_head();
        done(*r.path);
    }

    int _fd;
    Stats& _stats;
    std::deque<Request> _queue;
    std::string _head;
    bool _in_head = false;
    uint64_t _body_left = 0;
    int _status = 0;
};

// Timed submissions: (due time, connection index, path).
struct Due {
    Clock::time_point at;
    size_t conn;
    std::string const* path;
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
                conns[d.conn]->submit({d.path, d.at});
        }
        if ((schedule.empty() || now >= end) && (!owed() || now >= drain_until))
            break;
        auto next = schedule.empty() || now >= end ? drain_until : schedule.top().at;
        int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), std::max(timeout, 0));
        for (int i = 0; i < n; ++i) {
            size_t idx = events[static_cast<size_t>(i)].data.u64;
            conns[idx]->on_readable([&](std::string const& path) { done(idx, path); });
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
    std::printf("requests=%ld non2xx=%ld errors=%ld unanswered=%ld p50_us=%lld p99_us=%lld max_us=%lld mbytes=%llu\n",
                requests, s.non2xx, s.errors, s.unanswered, static_cast<long long>(p50), static_cast<long long>(p99),
                static_cast<long long>(mx), static_cast<unsigned long long>(s.bytes / 1000000));
}

int usage() {
    std::fprintf(stderr,
                 "usage: httpload rate PORT PATH RATE SECONDS CONNECTIONS\n"
                 "       httpload players PORT PLAYLIST SEGMENT PLAYERS INTERVAL_MS SECONDS\n");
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
        run(conns, schedule, end, [](size_t, std::string const&) {});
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
        run(conns, schedule, end, [&](size_t idx, std::string const& path) {
            if (&path == &playlist)
                conns[idx]->submit({&segment, Clock::now()});
        });
    } else {
        return usage();
    }
    report(stats, conns);
}
