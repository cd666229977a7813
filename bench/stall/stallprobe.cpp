// The peers and the client of bench/stall/run: destinations that read or never read, and
// an open-loop HTTP client that times every answer of a live job while it watches the
// age of the job's newest HLS segment.
//
//   stallprobe ports N
//     prints N unused TCP ports of 127.0.0.1, one a line.
//   stallprobe peer silent|reading FIFO SAVE
//     a TCP listener on 127.0.0.1 with a 4 KiB receive buffer and the FIFO FIFO (made
//     here), both read at once and saved as SAVE.tcp.<connection>.ts and SAVE.fifo.ts
//     ("reading"), or accepted and held open but never read ("silent"). Prints
//     "port=<port>" once it listens; at SIGTERM prints "connections=<n> carrying=<n>
//     tcp_bytes=<n> fifo_bytes=<n>" (carrying: the connections that brought a byte) and
//     ends.
//   stallprobe probe PID SECONDS RATE DOCROOT TARGET...
//     RATE requests a second for SECONDS, the targets asked in turn, each request on a
//     fresh connection sent at its scheduled time whether or not earlier ones were
//     answered; a latency runs from that time to the whole answer, so a stalled server
//     shows in the figures. A TARGET is PORT/PATH; PORT/@segment asks for the newest
//     segment listed by the last media playlist answered on that port. The newest .ts
//     file of each folder of DOCROOT (a quality) is watched every 100 ms. Ends at once, with status 1, when
//     process PID ends. Prints one line:
//       answers= non2xx= unanswered= p50_ms= p99_ms= max_ms= slowest= segment_age_max_s=
//     and on the standard error one line per target: its count, median and maximum.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(char const* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A listener on 127.0.0.1 at a port the system chooses; rcvbuf, when given, is the
// receive buffer its connections inherit.
int listener(int& port, std::optional<int> rcvbuf = std::nullopt) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof *rcvbuf);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        die("listener");
    port = ntohs(sa.sin_port);
    return fd;
}

int ports(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int port = 0;
        fds.push_back(listener(port));
        std::printf("%d\n", port);
    }
    for (int fd : fds)
        ::close(fd);
    return 0;
}

std::atomic<bool> g_stop{false};

// One destination's bytes, written to its file when it reads.
struct Sink {
    int fd;
    FILE* save;  // none for a silent peer
    uint64_t bytes = 0;

    // False at the end of what the writer sends.
    bool drain() {
        char buf[65536];
        for (;;) {
            ssize_t const n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes += static_cast<uint64_t>(n);
                if (std::fwrite(buf, 1, static_cast<size_t>(n), save) != static_cast<size_t>(n))
                    die("saving");
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }
};

int peer(std::string const& mode, std::string const& fifo, std::string const& save) {
    bool const reading = mode == "reading";
    if (!reading && mode != "silent")
        return 2;
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    ::sigaction(SIGTERM, &sa, nullptr);
    int port = 0;
    int const lfd = listener(port, 4096);
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        die("mkfifo");
    // Read and write: the FIFO never reads as ended while the muxer builds its output
    // again, and the muxer's open finds a reader from the start.
    int const ffd = ::open(fifo.c_str(), (reading ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (ffd < 0)
        die("open FIFO");
    std::vector<Sink> tcp;
    Sink pipe{ffd, reading ? std::fopen((save + ".fifo.ts").c_str(), "wb") : nullptr};
    std::printf("port=%d\n", port);
    std::fflush(stdout);
    while (!g_stop) {
        // The listener, then (when reading) the FIFO and the open connections by index.
        std::vector<pollfd> p{{lfd, POLLIN, 0}};
        std::vector<Sink*> polled;
        if (reading) {
            p.push_back({ffd, POLLIN, 0});
            polled.push_back(&pipe);
            for (auto& s : tcp)
                if (s.fd >= 0) {
                    p.push_back({s.fd, POLLIN, 0});
                    polled.push_back(&s);
                }
        }
        if (::poll(p.data(), p.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < polled.size(); ++i)
            if (p[i + 1].revents && !polled[i]->drain()) {
                // The muxer closed this connection (a FIFO opened for writing never ends).
                ::close(polled[i]->fd);
                polled[i]->fd = -1;
            }
        if (p[0].revents & POLLIN) {
            int const fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                std::string const name = save + ".tcp." + std::to_string(tcp.size()) + ".ts";
                tcp.push_back({fd, reading ? std::fopen(name.c_str(), "wb") : nullptr});
            }
        }
    }
    uint64_t tcp_bytes = 0;
    size_t carrying = 0;
    for (auto& s : tcp) {
        tcp_bytes += s.bytes;
        carrying += s.bytes != 0;
        if (s.save)
            std::fclose(s.save);
    }
    if (pipe.save)
        std::fclose(pipe.save);
    std::printf("connections=%zu carrying=%zu tcp_bytes=%llu fifo_bytes=%llu\n", tcp.size(), carrying,
                static_cast<unsigned long long>(tcp_bytes), static_cast<unsigned long long>(pipe.bytes));
    return 0;
}

// One target of the probe: a port and a path, or the newest segment of the port.
struct Target {
    int port;
    std::string path;  // "@segment" for the newest segment
    std::string name;  // as given
};

// One request on a connection of its own: sent once connected, done at the whole answer.
struct Request {
    size_t target;
    std::string path;
    Clock::time_point due;
    int fd;
    bool sent = false;
    std::string in;
};

// The whole answer of what has come, or nothing yet: the status and the body. An answer
// without a length ends with its connection (ended).
std::optional<std::pair<int, std::string>> answer_of(std::string const& in, bool ended) {
    auto const head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return std::nullopt;
    int const status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
    std::string const head = in.substr(0, head_end);
    std::string body = in.substr(head_end + 4);
    auto const at = head.find("Content-Length: ");
    if (at != std::string::npos) {
        size_t const length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        if (body.size() < length)
            return ended ? std::optional<std::pair<int, std::string>>({0, ""}) : std::nullopt;
        body.resize(length);
    } else if (!ended) {
        return std::nullopt;
    }
    return std::pair{status, body};
}

// The last segment URI a media playlist lists.
std::optional<std::string> last_uri(std::string const& playlist) {
    std::optional<std::string> uri;
    size_t at = 0;
    while (at < playlist.size()) {
        size_t end = playlist.find('\n', at);
        if (end == std::string::npos)
            end = playlist.size();
        std::string line = playlist.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            uri = line;
        at = end + 1;
    }
    return uri;
}

// A process has ended (or is a zombie its parent has not collected yet).
bool ended(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return true;
    char buf[512];
    size_t const n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    char const* state = std::strrchr(buf, ')');
    return !state || state[1] == 0 || state[2] == 'Z';
}

// The age of the newest .ts file in each folder of a docroot (a quality), watched from a
// thread of its own; the oldest it saw of any quality.
class SegmentAge {
public:
    explicit SegmentAge(fs::path docroot) : _docroot(std::move(docroot)), _thread([this] { run(); }) {}
    ~SegmentAge() {
        _stop = true;
        _thread.join();
    }
    SegmentAge(SegmentAge const&) = delete;
    SegmentAge& operator=(SegmentAge const&) = delete;
    double worst_s() const { return _worst_s; }

private:
    void run() {
        for (; !_stop; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
            std::map<fs::path, fs::file_time_type> newest;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(_docroot, ec); !ec && it != fs::end(it); it.increment(ec))
                if (it->path().extension() == ".ts") {
                    std::error_code gone;
                    auto const t = fs::last_write_time(it->path(), gone);
                    auto const quality = *it->path().lexically_relative(_docroot).begin();
                    if (auto const n = newest.find(quality); !gone && (n == newest.end() || t > n->second))
                        newest[quality] = t;
                }
            auto const now = fs::file_time_type::clock::now();
            for (auto const& [quality, t] : newest)
                _worst_s = std::max(_worst_s.load(), std::chrono::duration<double>(now - t).count());
        }
    }

    fs::path const _docroot;
    std::atomic<double> _worst_s{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

int64_t percentile(std::vector<int64_t> v, double q) {
    if (v.empty())
        return 0;
    size_t const k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

int probe(pid_t pid, double seconds, double rate, fs::path const& docroot, std::vector<Target> const& targets) {
    constexpr auto answer_within = std::chrono::seconds(10);
    SegmentAge ages(docroot);
    int const ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::map<int, std::unique_ptr<Request>> open;  // by descriptor
    std::map<int, std::string> newest_segment;     // by port
    std::vector<std::vector<int64_t>> latencies(targets.size());
    long non2xx = 0;
    long unanswered = 0;
    int64_t slowest_us = -1;
    std::string slowest;
    auto finish = [&](Request& r, int status, std::string const& body) {
        int64_t const us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r.due).count();
        latencies[r.target].push_back(us);
        if (us > slowest_us) {
            slowest_us = us;
            slowest = r.path;
        }
        if (status < 200 || status > 299) {
            ++non2xx;
            std::fprintf(stderr, "%s: status %d\n", r.path.c_str(), status);
        }
        if (r.path.ends_with(".m3u8"))
            if (auto const uri = last_uri(body); uri && uri->ends_with(".ts"))
                newest_segment[targets[r.target].port] = *uri;
    };
    auto close_request = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open.erase(fd);
    };

    auto const start = Clock::now();
    auto const end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto const period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = start;
    size_t sent = 0;
    auto checked = start;
    std::vector<epoll_event> events(64);
    for (;;) {
        auto now = Clock::now();
        if (now - checked >= std::chrono::milliseconds(100)) {
            checked = now;
            if (ended(pid)) {
                std::fprintf(stderr, "the job ended during the probe\n");
                return 1;
            }
        }
        for (; next <= now && next < end; next += period, ++sent) {
            size_t const t = sent % targets.size();
            std::string path = targets[t].path;
            if (path == "@segment") {
                auto const s = newest_segment.find(targets[t].port);
                if (s == newest_segment.end())
                    continue;  // no playlist answered yet: this turn is left out
                path = s->second;
            }
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in const to = loopback(targets[t].port);
            if (::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
                die("connect");
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            open.emplace(fd, std::make_unique<Request>(Request{t, path, next, fd, false, {}}));
        }
        for (auto it = open.begin(); it != open.end();) {
            auto const fd = (it++)->first;
            if (now - open.at(fd)->due > answer_within) {
                ++unanswered;
                std::fprintf(stderr, "%s: unanswered\n", open.at(fd)->path.c_str());
                close_request(fd);
            }
        }
        if (next >= end && open.empty())
            break;
        auto const wake = next < end ? next : now + std::chrono::milliseconds(100);
        int const timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
        int const n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), std::min(timeout, 100));
        for (int i = 0; i < n; ++i) {
            int const fd = events[static_cast<size_t>(i)].data.fd;
            auto const found = open.find(fd);
            if (found == open.end())
                continue;
            Request& r = *found->second;
            if (!r.sent && (events[static_cast<size_t>(i)].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                std::string const req = "GET " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
                if (err != 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                    finish(r, 0, "");
                    close_request(fd);
                    continue;
                }
                r.sent = true;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fd;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                continue;
            }
            bool closed = false;
            char buf[65536];
            for (;;) {
                ssize_t const got = ::recv(fd, buf, sizeof buf, 0);
                if (got > 0) {
                    r.in.append(buf, static_cast<size_t>(got));
                    continue;
                }
                closed = got == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            if (auto const a = answer_of(r.in, closed)) {
                finish(r, a->first, a->second);
                close_request(fd);
            } else if (closed) {
                finish(r, 0, "");
                close_request(fd);
            }
        }
    }
    ::close(ep);

    std::vector<int64_t> all;
    for (size_t t = 0; t < targets.size(); ++t) {
        auto const& v = latencies[t];
        all.insert(all.end(), v.begin(), v.end());
        std::fprintf(stderr, "target %s answers=%zu p50_ms=%.1f max_ms=%.1f\n", targets[t].name.c_str(), v.size(),
                     ms(percentile(v, 0.5)), v.empty() ? 0.0 : ms(*std::max_element(v.begin(), v.end())));
    }
    std::printf(
        "answers=%zu non2xx=%ld unanswered=%ld p50_ms=%.1f p99_ms=%.1f max_ms=%.1f slowest=%s "
        "segment_age_max_s=%.2f\n",
        all.size(), non2xx, unanswered, ms(percentile(all, 0.5)), ms(percentile(all, 0.99)),
        all.empty() ? 0.0 : ms(*std::max_element(all.begin(), all.end())), slowest.empty() ? "none" : slowest.c_str(),
        ages.worst_s());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "ports" && argc == 3)
        return ports(std::atoi(argv[2]));
    if (mode == "peer" && argc == 5)
        return peer(argv[2], argv[3], argv[4]);
    if (mode == "probe" && argc >= 7) {
        std::vector<Target> targets;
        for (int i = 6; i < argc; ++i) {
            std::string const t = argv[i];
            auto const slash = t.find('/');
            if (slash == std::string::npos)
                return 2;
            targets.push_back({std::atoi(t.substr(0, slash).c_str()), t.substr(slash + (t[slash + 1] == '@')), t});
        }
        return probe(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]), argv[5], targets);
    }
    std::fprintf(stderr,
                 "usage: stallprobe ports N\n"
                 "       stallprobe peer silent|reading FIFO SAVE\n"
                 "       stallprobe probe PID SECONDS RATE DOCROOT PORT/PATH...\n");
    return 2;
}
