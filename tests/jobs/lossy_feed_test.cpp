// Whole jobs fed over UDP by a real sender through a relay that loses one transport
// packet in a hundred, or by a sender of damaged programme maps: a live job rides
// through it by default, telling what it refused once a second; only "exit_on_errors"
// makes the decoders' limits end the job, naming the module.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

constexpr size_t ts_packet = 188;

// A UDP socket bound to a port of 127.0.0.1 (0: any free one).
int udp_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == -1) {
        if (fd != -1)
            ::close(fd);
        throw std::runtime_error("no UDP socket");
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Passes the datagrams that reach its port on to a port of 127.0.0.1, leaving out every
// hundredth transport packet: a contribution link that loses 1 %.
class LossyRelay {
public:
    static constexpr unsigned every = 100;

    explicit LossyRelay(int to_port) : _in(udp_socket(0)), _out(udp_socket(0)) {
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(static_cast<uint16_t>(to_port));
        _thread = std::thread([this] { run(); });
    }
    LossyRelay(LossyRelay const&) = delete;
    LossyRelay& operator=(LossyRelay const&) = delete;
    ~LossyRelay() {
        _stop = true;
        _thread.join();
        ::close(_in);
        ::close(_out);
    }

    int port() const { return port_of(_in); }
    unsigned long passed() const { return _passed; }
    unsigned long dropped() const { return _dropped; }

private:
    void run() {
        std::array<char, 65536> in;
        std::array<char, 65536> out;
        while (!_stop) {
            pollfd p{_in, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            ssize_t const n = ::recv(_in, in.data(), in.size(), 0);
            size_t kept = 0;
            for (ssize_t at = 0; at + static_cast<ssize_t>(ts_packet) <= n; at += ts_packet) {
                if (++_counted % every == 0) {
                    ++_dropped;
                    continue;
                }
                std::copy_n(in.data() + at, ts_packet, out.data() + kept);
                kept += ts_packet;
                ++_passed;
            }
            if (kept > 0)
                ::sendto(_out, out.data(), kept, 0, reinterpret_cast<sockaddr const*>(&_to), sizeof _to);
        }
    }

    int _in;
    int _out;
    sockaddr_in _to{};
    unsigned long _counted = 0;
    std::atomic<unsigned long> _passed{0};
    std::atomic<unsigned long> _dropped{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The decoders' keys of a job: their defaults, or the README's for a job that is to end
// on a decoder error rate.
struct DecoderKeys {
    std::string vdec;
    std::string adec;
};
DecoderKeys const default_limits{};
DecoderKeys const fatal_limits{"exit_on_errors \"\"\n", "exit_on_errors \"\"\n"};

// A live transcode of an H.264 and AAC feed on a UDP port into an MPEG-TS file, its
// decoders "vdec" and "adec" with the keys given. FFmpeg takes 10 to 15 s to probe a feed
// that loses packets from its first one, longer than the muxer's own watchdog waits by
// default.
std::string lossy_job(int port, fs::path const& output, DecoderKeys const& keys) {
    return "stream {\n main {\n"
           "  in { class Demuxer\n   uri \"udp://127.0.0.1:" +
           std::to_string(port) +
           "\" }\n"
           "  \"@pictures|sound\" \"\"\n"
           "  mux { class AVMuxer\n   format mpegts\n   check_context 0\n   uri \"" +
           output.string() +
           "\"\n   streams { venc \"\"\n aenc \"\" } }\n }\n"
           " pictures {\n  vdec { class VDecoder\n" +
           keys.vdec +
           " }\n  venc { class VEncoder\n   codec libx264\n   options { preset ultrafast\n g 50 } } }\n"
           " sound {\n  adec { class ADecoder\n" +
           keys.adec + " }\n  aenc { class AEncoder\n   codec aac } }\n}\n";
}

// The job on a UDP port of its own and the sender's relay in front of it; a port taken
// by someone else between choosing and binding is chosen anew.
class LossyFeed {
public:
    LossyFeed(TempDir const& dir, DecoderKeys const& keys) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            int const port = tessaline_test::free_udp_port();
            _job.emplace(dir, lossy_job(port, dir / "out.ts", keys), std::vector<std::string>{},
                         "job-" + std::to_string(attempt));
            // The port is bound, or the job has ended on it, once the input is open.
            wait_for([&] { return !_job->running() || is_bound(port); }, time_bound(10s));
            if (_job->running()) {
                _relay.emplace(port);
                return;
            }
            if (_job->err().find("Address already in use") == std::string::npos)
                throw std::runtime_error("the job did not open its input: " + _job->err());
        }
        throw std::runtime_error("no UDP port for the job");
    }

    Tessaline& job() { return *_job; }
    LossyRelay& relay() { return *_relay; }

private:
    // Whether a socket is bound to the UDP port of 127.0.0.1, read from the kernel's table
    // (a test bind would take the port from the job for a moment).
    static bool is_bound(int port) {
        char local[32];
        std::snprintf(local, sizeof local, " 0100007F:%04X ", port);
        return read_file("/proc/net/udp").find(local) != std::string::npos;
    }

    std::optional<Tessaline> _job;
    std::optional<LossyRelay> _relay;
};

// Seconds of a busy picture (noise keeps the bit rate up, as a camera's does) and a
// tone, H.264 and AAC in MPEG-TS.
fs::path feed_file(TempDir const& dir, int seconds) {
    auto const file = dir / "feed.ts";
    EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t " +
                                std::to_string(seconds) +
                                " -vf noise=alls=12:allf=t -c:v libx264 -preset veryfast -b:v 1500k -g 50 -bf 0 "
                                "-c:a aac -f mpegts " +
                                file.string()));
    return file;
}

// The sender: the file in real time to the relay.
Child sender(TempDir const& dir, fs::path const& file, int port) {
    return Child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", file.string(), "-c", "copy",
                  "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
                 dir.path(), "sender");
}

// How often each kind of line came in the log: its text past the time and the process, a
// count of lines it stands for dropped, and every number made one "#".
std::map<std::string, int> kinds_of(std::string const& log) {
    static std::regex const stamp(R"(^\[[0-9]+\] \[[0-9]+\] )");
    static std::regex const counted(R"( \([0-9]+ times in the last second\)$)");
    static std::regex const number(R"(-?[0-9][0-9a-fA-Fx]*)");
    std::map<std::string, int> kinds;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(std::regex_replace(line, stamp, ""), counted, "");
        ++kinds[std::regex_replace(line, number, "#")];
    }
    return kinds;
}

}  // namespace

// With "exit_on_errors", the loss ends the job within seconds, and the line that says so
// names the module.
TEST(LossyFeedJob, WithExitOnErrorsTheDecodersLimitEndsTheJobNamingTheModule) {
    TempDir dir;
    auto const file = feed_file(dir, 25);
    LossyFeed feed(dir, fatal_limits);
    Child send = sender(dir, file, feed.relay().port());
    auto const status = feed.job().wait(time_bound(40s));
    ASSERT_TRUE(status) << feed.job().err();
    EXPECT_EQ(*status, 1) << feed.job().err();
    EXPECT_GT(feed.relay().dropped(), 0u);
    static std::regex const aborting(R"(\[ERROR\].* (vdec|adec): Too many [a-z ]+ for the last second, aborting)");
    EXPECT_TRUE(std::regex_search(feed.job().err(), aborting)) << feed.job().err();
}

// With the decoders' keys as they are by default, the job rides out the loss: it is
// still running when the sender has sent everything, and FFmpeg's complaints of every
// damaged packet come once a second for each kind of line, with their count.
TEST(LossyFeedJob, ByDefaultTheJobGoesOnAndItsLogStaysReadable) {
    TempDir dir;
    auto const file = feed_file(dir, 25);
    LossyFeed feed(dir, default_limits);
    auto& job = feed.job();
    auto const before = job.err().size();
    auto const started = Clock::now();
    Child send = sender(dir, file, feed.relay().port());
    ASSERT_TRUE(wait_for([&] { return !job.running() || !send.running(); }, time_bound(50s))) << job.err();
    ASSERT_TRUE(job.running()) << *job.status() << "\n" << job.err();
    EXPECT_EQ(send.status(), 0) << send.err();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string const log = job.err().substr(before);
    EXPECT_GT(feed.relay().dropped(), 0u);
    // Each kind of line comes once a second at most, so however lossy the feed, the log
    // holds at most a line a second for each kind of complaint FFmpeg and the decoders
    // have; this feed brings some twenty kinds, seven to ten of them in a second.
    int lines = 0;
    for (auto const& [kind, n] : kinds_of(log)) {
        EXPECT_LE(n, seconds + 2) << kind;
        lines += n;
    }
    EXPECT_LE(lines / seconds, 15.0) << lines << " lines in " << seconds << " s\n" << log;
    static std::regex const counted(R"(\[ffmpeg\] .* \(([0-9]+) times in the last second\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, counted)) << log;
    EXPECT_GE(std::stoi(m[1]), 2) << m[0];
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_GT(probe_packets(dir, (dir / "out.ts").string(), "v"), 0);
}

namespace {

// The CRC-32 of MPEG-2 sections.
uint32_t section_crc(std::vector<uint8_t> const& bytes) {
    uint32_t crc = 0xffffffff;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
    return crc;
}

// Sends a transport stream made by ffmpeg (its programme map on PID 0x1000, its video on
// 0x100) to a UDP port in real time, each programme map replaced by a damaged one that
// also lists many video PIDs that never carry a packet; the CRC is right, so FFmpeg takes
// the map and describes a stream for each.
class DamagedMapSender {
public:
    // FFmpeg takes at most 128 streams of a programme.
    static constexpr int phantom_streams = 120;
    static constexpr uint16_t map_pid = 0x1000;

    DamagedMapSender(fs::path const& file, double seconds, int port) : _fd(udp_socket(0)) {
        std::string const ts = read_file(file);
        for (size_t at = 0; at + ts_packet <= ts.size(); at += ts_packet) {
            auto const* p = reinterpret_cast<uint8_t const*>(ts.data() + at);
            if (((p[1] & 0x1f) << 8 | p[2]) == map_pid)
                append_damaged_map();
            else
                _packets.insert(_packets.end(), p, p + ts_packet);
        }
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(static_cast<uint16_t>(port));
        _thread = std::thread([this, seconds] { run(seconds); });
    }
    DamagedMapSender(DamagedMapSender const&) = delete;
    DamagedMapSender& operator=(DamagedMapSender const&) = delete;
    ~DamagedMapSender() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

    bool done() const { return _done; }

private:
    void append_damaged_map() {
        std::vector<uint8_t> s{0x02, 0, 0, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xe1, 0x00, 0xf0, 0x00};
        auto add_stream = [&](uint16_t pid) {
            s.insert(s.end(), {0x1b, static_cast<uint8_t>(0xe0 | pid >> 8), static_cast<uint8_t>(pid & 0xff), 0xf0, 0});
        };
        add_stream(0x100);
        for (int i = 0; i < phantom_streams; ++i)
            add_stream(static_cast<uint16_t>(0x200 + i));
        size_t const length = s.size() - 3 + 4;
        s[1] = static_cast<uint8_t>(0xb0 | length >> 8);
        s[2] = static_cast<uint8_t>(length & 0xff);
        uint32_t const crc = section_crc(s);
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<uint8_t>(crc >> shift));
        s.insert(s.begin(), 0x00);  // pointer_field
        for (size_t at = 0; at < s.size(); at += ts_packet - 4) {
            uint8_t const header[] = {0x47, static_cast<uint8_t>((at == 0 ? 0x40 : 0) | map_pid >> 8),
                                      static_cast<uint8_t>(map_pid & 0xff),
                                      static_cast<uint8_t>(0x10 | (_cc++ & 0x0f))};
            _packets.insert(_packets.end(), header, header + 4);
            size_t const n = std::min(ts_packet - 4, s.size() - at);
            _packets.insert(_packets.end(), s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n));
            _packets.insert(_packets.end(), ts_packet - 4 - n, 0xff);
        }
    }

    void run(double seconds) {
        size_t const datagram = 7 * ts_packet;
        size_t const datagrams = (_packets.size() + datagram - 1) / datagram;
        auto const step = std::chrono::duration<double>(seconds / static_cast<double>(datagrams));
        auto const start = Clock::now();
        for (size_t i = 0; i < datagrams && !_stop; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * i));
            size_t const at = i * datagram;
            ::sendto(_fd, _packets.data() + at, std::min(datagram, _packets.size() - at), 0,
                     reinterpret_cast<sockaddr const*>(&_to), sizeof _to);
        }
        _done = true;
    }

    int _fd;
    sockaddr_in _to{};
    std::vector<uint8_t> _packets;
    unsigned _cc = 0;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// How many times the lines holding what were told: one for each line, or the count it
// ends with.
int told(std::string const& log, std::string const& what) {
    static std::regex const counted(R"( \(([0-9]+) times in the last second\)$)");
    int total = 0;
    for (auto const& line : lines_with(log, what)) {
        std::smatch m;
        total += std::regex_search(line, m, counted) ? std::stoi(m[1]) : 1;
    }
    return total;
}

}  // namespace

// A programme map that lists a hundred and twenty video PIDs that carry nothing: the
// Demuxer cannot describe them, and says so once a second with a count, not once a
// stream; the stream that does carry pictures still goes on.
TEST(LossyFeedJob, ADamagedProgrammeMapIsToldOnceASecondWithACount) {
    TempDir dir;
    auto const file = dir / "feed.ts";
    constexpr int seconds = 40;
    ASSERT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc2=size=160x90:rate=25 -t " + std::to_string(seconds) +
                                " -c:v libx264 -preset ultrafast -g 25 -bf 0 -f mpegts " + file.string()));
    std::optional<Tessaline> job;
    int port = 0;
    for (int attempt = 0; attempt < 5 && !job; ++attempt) {
        port = tessaline_test::free_udp_port();
        job.emplace(dir,
                    "stream {\n main {\n  in { class Demuxer\n   uri \"udp://127.0.0.1:" + std::to_string(port) +
                        "\" }\n  L { class Logger }\n }\n}\n",
                    std::vector<std::string>{"--log", "avdemuxer=NOTICE"}, "job-" + std::to_string(attempt));
        std::string const local = [&] {
            char text[32];
            std::snprintf(text, sizeof text, " 0100007F:%04X ", port);
            return std::string(text);
        }();
        wait_for([&] { return !job->running() || read_file("/proc/net/udp").find(local) != std::string::npos; },
                 time_bound(10s));
        if (!job->running())
            job.reset();
    }
    ASSERT_TRUE(job) << "no UDP port for the job";
    DamagedMapSender sender(file, seconds, port);
    std::string const refused = "null width or height";
    // Every stream the map made up is told, the first at once and the rest in the line
    // that ends their second.
    ASSERT_TRUE(
        job->until([&] { return told(job->err(), refused) >= DamagedMapSender::phantom_streams; }, time_bound(40s)))
        << job->err();
    auto const lines = lines_with(job->err(), refused);
    EXPECT_LE(lines.size(), 2u) << job->err();
    // Damage of the input, not a fault of the job.
    for (auto const& line : lines)
        EXPECT_NE(line.find("[avdemuxer] [WARNING] "), std::string::npos) << line;
    EXPECT_TRUE(job->logged("Pass stream: ")) << job->err();
    job->signal(SIGTERM);
    EXPECT_EQ(job->wait(), 0) << job->err();
}
