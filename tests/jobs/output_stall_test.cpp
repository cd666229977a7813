// Whole live jobs with a side output whose destination stops taking bytes (a TCP peer
// that accepts and never reads, a FIFO whose reader never reads): the output fails alone
// while the channel stays on the air, the monitor and the servers answer throughout, and
// SIGTERM ends the job at once.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"
#include "raw_http_helpers.hpp"

using namespace job_test;

namespace {

constexpr int stall_segment_s = 2;
constexpr int stall_ms = 2000;
// What the goals allow: the newest segment is never older than a segment and 2 s; every
// answer comes within 100 ms, which a loaded machine stretches.
constexpr auto segment_age_bound = std::chrono::seconds(stall_segment_s + 2);
constexpr auto answer_bound = 500ms;
constexpr auto stop_bound = 3s;

// A TCP listener on 127.0.0.1 that accepts every connection and never reads from it; the
// small receive buffer fills at once.
class SilentPeer {
public:
    SilentPeer() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int const small = 4096;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa = loopback(0);
        socklen_t len = sizeof sa;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(_fd, 16) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("no listener");
        _port = ntohs(sa.sin_port);
        _thread = std::thread([this] { run(); });
    }
    SilentPeer(SilentPeer const&) = delete;
    SilentPeer& operator=(SilentPeer const&) = delete;
    ~SilentPeer() {
        _stop = true;
        _thread.join();
        for (int fd : _accepted)
            ::close(fd);
        ::close(_fd);
    }

    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(_port); }
    int accepted() const { return _count; }

private:
    void run() {
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            int const fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                _accepted.push_back(fd);
                ++_count;
            }
        }
    }

    int _fd;
    int _port = 0;
    std::vector<int> _accepted;
    std::atomic<int> _count{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A FIFO whose reading end is held open and never read.
class SilentFifo {
public:
    explicit SilentFifo(fs::path path) : _path(std::move(path)) {
        if (::mkfifo(_path.c_str(), 0600) != 0 || (_fd = ::open(_path.c_str(), O_RDONLY | O_NONBLOCK)) < 0)
            throw std::runtime_error("no FIFO");
    }
    SilentFifo(SilentFifo const&) = delete;
    SilentFifo& operator=(SilentFifo const&) = delete;
    ~SilentFifo() { ::close(_fd); }

    std::string path() const { return _path.string(); }

private:
    fs::path _path;
    int _fd = -1;
};

// One GET on a fresh connection, timed from the connect to the whole answer.
struct TimedAnswer {
    int status = 0;
    std::string body;
    Clock::duration took{};
};

TimedAnswer timed_get(int port, std::string const& path, Clock::duration within = 3s) {
    TimedAnswer a;
    auto const start = Clock::now();
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in const to = loopback(port);
    std::string const request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(start + within - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            char buf[65536];
            ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            if (auto answers = take_answers(text); !answers.empty()) {
                a.status = answers[0].status;
                a.body = answers[0].body;
                break;
            }
        }
    }
    ::close(fd);
    a.took = Clock::now() - start;
    return a;
}

// Asks the given paths of the given ports in turn, without pause, from a thread of its
// own, and keeps the slowest answer of each path and the paths left unanswered.
class Hammer {
public:
    struct Target {
        int port;
        std::string path;
    };

    // pause: between two rounds of the targets.
    explicit Hammer(std::vector<Target> targets, Clock::duration pause = {})
        : _targets(std::move(targets)), _pause(pause), _thread([this] { run(); }) {}
    Hammer(Hammer const&) = delete;
    Hammer& operator=(Hammer const&) = delete;
    ~Hammer() { stop(); }

    void stop() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }

    // What went wrong, one line each: unanswered paths and answers slower than the bound.
    std::vector<std::string> faults() const {
        std::lock_guard lock(_mx);
        return _faults;
    }
    int asked() const { return _asked; }
    Clock::duration slowest() const {
        std::lock_guard lock(_mx);
        return _slowest;
    }

private:
    void run() {
        for (; !_stop; std::this_thread::sleep_for(_pause))
            for (auto const& t : _targets) {
                auto const a = timed_get(t.port, t.path);
                ++_asked;
                std::lock_guard lock(_mx);
                _slowest = std::max(_slowest, a.took);
                auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count();
                if (a.status != 200)
                    _faults.push_back(t.path + ": status " + std::to_string(a.status) + " after " + std::to_string(ms) +
                                      " ms");
                else if (a.took > time_bound(answer_bound))
                    _faults.push_back(t.path + ": answered in " + std::to_string(ms) + " ms");
            }
    }

    std::vector<Target> const _targets;
    Clock::duration const _pause;
    mutable std::mutex _mx;
    std::vector<std::string> _faults;
    Clock::duration _slowest{};
    std::atomic<int> _asked{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The newest segment file below the HLS docroot and its age, or nothing yet.
std::optional<Clock::duration> newest_segment_age(fs::path const& docroot) {
    std::optional<fs::file_time_type> newest;
    std::error_code ec;
    for (auto const& e : fs::recursive_directory_iterator(docroot, ec))
        if (e.path().extension() == ".ts") {
            auto const t = fs::last_write_time(e.path(), ec);
            if (!ec && (!newest || t > *newest))
                newest = t;
        }
    if (!newest)
        return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(fs::file_time_type::clock::now() - *newest);
}

// Watches the age of the newest segment below the docroot from a thread of its own, and
// keeps the oldest it saw.
class SegmentAges {
public:
    explicit SegmentAges(fs::path docroot) : _docroot(std::move(docroot)), _thread([this] { run(); }) {}
    SegmentAges(SegmentAges const&) = delete;
    SegmentAges& operator=(SegmentAges const&) = delete;
    ~SegmentAges() { stop(); }

    void stop() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }
    Clock::duration worst() const { return Clock::duration(_worst.load()); }

private:
    void run() {
        for (; !_stop; std::this_thread::sleep_for(100ms))
            if (auto const age = newest_segment_age(_docroot))
                _worst = std::max(_worst.load(), age->count());
    }

    fs::path const _docroot;
    std::atomic<Clock::rep> _worst{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The live channel of these jobs: FakeSDI, a contribution encode decoded again by "vdec"
// (the decoder whose commands the monitor asks), the windows "sync" and "force", 2 s HLS
// segments saved below docroot and served by HlsServer, and a side branch "side" fed by
// both encoders.
std::string live_job(fs::path const& docroot, int hls_port, std::string const& side) {
    return R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
           R"(
        "@video|sound" ""
        sync { class SyncStreams }
        force { class ForceStreams }
        "@hls|side" ""
    }
    video {
        scale {
            class ImageResampler
            options { width 320
                      height 180
                      colorspace yuv420p }
        }
        contribution {
            class VEncoder
            codec libx264
            options { preset ultrafast
                      tune zerolatency
                      g 25 }
        }
        vdec { class VDecoder }
        enc_v {
            class VEncoder
            codec libx264
            options { preset ultrafast
                      tune zerolatency
                      g 25
                      sc_threshold 0 }
        }
    }
)" + sound_block() +
           R"(
    hls {
        slices { class SyncGop }
)" + hls_writer("hd", stall_segment_s) +
           R"(
        files {
            class FileHlsSaver
            docroot )" +
           docroot.string() + R"(
        }
        server {
            class HlsServer
            ip 127.0.0.1:)" +
           std::to_string(hls_port) + R"(
        }
    }
    side {
)" + side + R"(
    }
}
)";
}

// A side AVMuxer of both encoders to a destination, with the tests' stall time. A TCP
// connection's send buffer grows to megabytes, which the channel's bit rate would take
// minutes to fill: the protocol's option keeps it small.
std::string side_muxer(std::string const& uri) {
    return "        rec {\n            class AVMuxer\n            format mpegts\n            stall_timeout_ms " +
           std::to_string(stall_ms) + "\n            streams { enc_v \"\"\n enc_a \"\" }\n" +
           "            options { send_buffer_size 4096 }\n            uri \"" + uri + "\"\n        }\n";
}

// A live job with its monitor, its HLS port and the test's view of the segments.
class LiveChannel {
public:
    LiveChannel(TempDir const& dir, std::string const& side)
        : _dir(dir), _hls_port(unused_port()), _job(dir, live_job(dir / "hls", _hls_port, side)) {}

    Tessaline& job() { return _job.job(); }
    int monitor_port() const { return _job.port(); }
    int hls_port() const { return _hls_port; }

    // Segments are written and served.
    bool on_air() {
        return job().until(
            [&] {
                return newest_segment_age(_dir / "hls").has_value() &&
                       timed_get(_hls_port, "/channel/demo/hd.m3u8").status == 200;
            },
            time_bound(60s));
    }

    fs::path docroot() const { return _dir / "hls"; }

    // The job's output stalls within 30 s, and the test then watches the channel through
    // the pause, the output's building again and its next stall. False when no stall was
    // reported.
    bool stall_seen(std::string const& warning) {
        if (!job().logged(warning, time_bound(30s)))
            return false;
        job().until([] { return false; }, 3 * std::chrono::milliseconds(stall_ms));
        return true;
    }

    // SIGTERM and the time until the job ended.
    Clock::duration terminate() {
        auto const sent = Clock::now();
        job().signal(SIGTERM);
        job().wait(time_bound(40s));
        return Clock::now() - sent;
    }

private:
    TempDir const& _dir;
    int _hls_port;
    MonitoredJob _job;
};

// A destination that stalls, the side block's modules that write to it, and the start of
// the warning its stall brings: a TCP peer, a FIFO as "pipe:" and as a plain path for the
// muxer, and a FIFO for a FileWriter of a media dump.
struct StallingDestination {
    StallingDestination(std::string const& kind, TempDir const& dir) {
        if (kind == "tcp") {
            peer.emplace();
            side = side_muxer(peer->url());
            warning = "rec: output " + peer->url();
            return;
        }
        fifo.emplace(dir / "fifo");
        if (kind == "filewriter") {
            side =
                "        dump { class PbWriter }\n        out {\n            class FileWriter\n"
                "            stall_timeout_ms " +
                std::to_string(stall_ms) + "\n            filename \"" + fifo->path() + "\"\n        }\n";
            warning = "out: " + fifo->path();
            return;
        }
        std::string const uri = (kind == "pipe" ? "pipe:" : "") + fifo->path();
        side = side_muxer(uri);
        warning = "rec: output " + uri;
    }

    std::string stall_warning() const { return warning + " took no bytes for " + std::to_string(stall_ms) + " ms"; }

    std::optional<SilentPeer> peer;
    std::optional<SilentFifo> fifo;
    std::string side;
    std::string warning;
};

std::string ms_text(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

// While the side output stalls, every command of the decoder and of the windows, the
// monitor's own pages and the HLS server answer at once, however often asked, and SIGTERM
// ends the job within 3 s, with the discarded packets counted in its failure.
TEST(StalledOutputJob, TheMonitorAndTheServersAnswerThroughout) {
    TempDir dir;
    StallingDestination const destination("pipe", dir);
    LiveChannel channel(dir, destination.side);
    ASSERT_TRUE(channel.on_air()) << channel.job().err();
    int const monitor = channel.monitor_port();
    Hammer hammer({{monitor, "/module/vdec/size"},
                   {monitor, "/module/sync/on"},
                   {monitor, "/module/force/on"},
                   {channel.hls_port(), "/channel/demo/hd.m3u8"},
                   {monitor, "/module/sync/off"},
                   {monitor, "/module/force/off"},
                   {monitor, "/module/sync/state"},
                   {monitor, "/module/Analyzer/shortInfo"}});
    // A reset costs the decoder its pictures up to the next key frame: once a second.
    Hammer resets({{monitor, "/module/vdec/reset"}}, 1s);
    EXPECT_TRUE(channel.stall_seen(destination.stall_warning())) << channel.job().err();
    hammer.stop();
    resets.stop();
    ASSERT_TRUE(channel.job().running()) << channel.job().err();
    EXPECT_GT(hammer.asked(), 50);
    EXPECT_EQ(hammer.faults(), std::vector<std::string>{}) << "slowest " << ms_text(hammer.slowest());
    EXPECT_EQ(resets.faults(), std::vector<std::string>{}) << "slowest " << ms_text(resets.slowest());

    auto const took = channel.terminate();
    EXPECT_LE(took, time_bound(stop_bound)) << channel.job().err();
    EXPECT_EQ(channel.job().status(), 1) << channel.job().err();
    EXPECT_NE(channel.job().err().find("packets discarded while its destination took no bytes"), std::string::npos)
        << channel.job().err();
    EXPECT_EQ(channel.job().err().find("threading is locked"), std::string::npos) << channel.job().err();
}

namespace {

class StalledDestinationJob : public ::testing::TestWithParam<std::string> {};

}  // namespace

// The stalled output is dropped with a warning that names it, built again later, and
// meanwhile the channel's segments keep coming on time; the job runs on until SIGTERM,
// which ends it at once, failed for the packets its output lost.
TEST_P(StalledDestinationJob, FailsAloneWhileTheChannelStaysOnAir) {
    TempDir dir;
    StallingDestination const destination(GetParam(), dir);
    LiveChannel channel(dir, destination.side);
    ASSERT_TRUE(channel.on_air()) << channel.job().err();
    Hammer hammer({{channel.hls_port(), "/channel/demo/hd.m3u8"}, {channel.monitor_port(), "/module/vdec/size"}});
    SegmentAges ages(channel.docroot());
    EXPECT_TRUE(channel.stall_seen(destination.stall_warning())) << channel.job().err();
    hammer.stop();
    ages.stop();
    ASSERT_TRUE(channel.job().running()) << channel.job().err();
    EXPECT_LE(ages.worst(), time_bound(segment_age_bound)) << "oldest newest segment: " << ms_text(ages.worst());
    EXPECT_EQ(hammer.faults(), std::vector<std::string>{}) << "slowest " << ms_text(hammer.slowest());
    if (destination.peer) {
        EXPECT_GE(destination.peer->accepted(), 2) << "the output is built again";
    }

    auto const took = channel.terminate();
    EXPECT_LE(took, time_bound(stop_bound)) << channel.job().err();
    EXPECT_EQ(channel.job().status(), 1) << channel.job().err();
    EXPECT_NE(channel.job().err().find(" discarded while "), std::string::npos) << channel.job().err();
    EXPECT_EQ(channel.job().err().find("threading is locked"), std::string::npos) << channel.job().err();
}

INSTANTIATE_TEST_SUITE_P(Destinations, StalledDestinationJob, ::testing::Values("tcp", "pipe", "fifo", "filewriter"),
                         [](auto const& info) { return info.param; });
