#pragma once

// Helpers of the whole-job tests of the RTMP play server: a job that serves a looping
// file, and raw-socket players that connect in numbers.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inputs_job_helpers.hpp"
#include "tessaline/rtmp/packetwriter.hpp"

namespace job_test {

inline std::string rtmp_job(std::string const& file, int port, std::string const& extra = "") {
    return "stream {\n main {\n  in {\n   class FileDemuxer\n   uri " + file +
           "\n  }\n  out {\n   class RtmpServer\n   listen 127.0.0.1:" + std::to_string(port) +
           "\n   application live\n" + extra + "  }\n }\n}\n";
}

using MediaMaker = std::function<std::string(TempDir const&)>;

// Makes the file name in the test's folder with the ffmpeg program's arguments before the
// output; the container follows the name's extension.
inline MediaMaker made_by_ffmpeg(std::string const& name, std::string const& args) {
    return [name, args](TempDir const& dir) {
        std::string const out = (dir / name).string();
        EXPECT_TRUE(ffmpeg(dir, args + " " + out));
        return out;
    };
}

// A running job serving a looping file (by default 2 seconds of H.264 and AAC in
// MPEG-TS) on a free port.
struct RtmpJob {
    explicit RtmpJob(
        std::string const& extra = "", MediaMaker const& media = [](TempDir const& d) { return av_file(d, 2); })
        : port(unused_port()),
          url("rtmp://127.0.0.1:" + std::to_string(port) + "/live/x"),
          job(dir, rtmp_job(media(dir), port, extra), {"--log", "rtmpserver=VERBOSE"}) {
        EXPECT_TRUE(job.logged("factory running at")) << job.err();
    }

    // What ffmpeg reports at its error level while it decodes three seconds of the
    // stream: nothing when every picture and frame decodes.
    std::string decode_errors(std::string const& name) {
        Child p(
            {"ffmpeg", "-v", "error", "-nostdin", "-rw_timeout", "10000000", "-i", url, "-t", "3", "-f", "null", "-"},
            dir.path(), name);
        p.wait();
        return p.err();
    }

    // The same for a file.
    std::string decode_errors(fs::path const& file, std::string const& name) {
        Child p({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "null", "-"}, dir.path(), name);
        p.wait();
        return p.err();
    }

    // Records the stream with rtmpdump into a file, until stopped.
    Child rtmpdump(fs::path const& file) {
        return Child({"rtmpdump", "-q", "--live", "-r", url, "-o", file.string()}, dir.path(), "rtmpdump");
    }

    std::string probe(std::string const& name = "probe") {
        Child p({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name", "-of",
                 "csv=p=0", url},
                dir.path(), name);
        p.wait();
        return p.out();
    }

    // Frames of each stream of a recorded file, as "codec:count" lines.
    std::string frames(fs::path const& file) {
        Child p({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                 "csv=p=0", file.string()},
                dir.path(), "count");
        p.wait();
        return p.out();
    }

    TempDir dir;
    int port;
    std::string url;
    Tessaline job;
};

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every player holds a descriptor here and one in the job, which inherits the limit
// when it starts after this.
inline void raise_file_limit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// One AMF0 command on chunk stream cs of message stream ms, in one chunk.
inline std::string command_message(std::uint8_t cs, std::uint8_t ms, auto const& fill) {
    RTMP::Header h(12, cs, 0);
    h.ms_id_ = ms;
    RTMP::PacketWriter w(h, 20, 128);
    fill(w);
    auto const bytes = w.finish();
    auto const d = bytes->data();
    return std::string(reinterpret_cast<char const*>(d.data), d.size);
}

// What a player sends up to its play, all at once: the plain handshake, then connect,
// createStream and play of application "live".
inline std::string play_request() {
    std::string c1(1536, 'x');
    c1[4] = c1[5] = c1[6] = c1[7] = 0;
    return char(3) + c1 + c1 +
           command_message(3, 0,
                           [](RTMP::PacketWriter& w) {
                               w.writeString("connect");
                               w.writeDouble(1);
                               AMF::Object o;
                               o.append("app", AMF::Value(std::string("live")));
                               w.writeObject(o);
                           }) +
           command_message(3, 0,
                           [](RTMP::PacketWriter& w) {
                               w.writeString("createStream");
                               w.writeDouble(2);
                               w.writeNull();
                           }) +
           command_message(8, 1, [](RTMP::PacketWriter& w) {
               w.writeString("play");
               w.writeDouble(0);
               w.writeNull();
               w.writeString("x");
           });
}

// Players that only read: each sends its handshake, connect, createStream and play at
// once, then a thread of their own reads and counts what the server sends them.
class SilentPlayers {
public:
    SilentPlayers(int port, std::size_t count) : _bytes(count, 0), _open(count, true) {
        raise_file_limit();
        std::string const hello = play_request();
        _epoll = ::epoll_create1(EPOLL_CLOEXEC);
        // A few at a time: the listening socket's backlog is short.
        for (std::size_t i = 0; i < count; ++i) {
            int fd = connect_to(port);
            _fds.push_back(fd);
            if (fd < 0)
                continue;
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &ev);
            if (i % 50 == 49)
                std::this_thread::sleep_for(20ms);
        }
        _reader = std::thread([this] { read(); });
    }
    ~SilentPlayers() {
        _stop = true;
        _reader.join();
        for (int fd : _fds)
            if (fd >= 0)
                ::close(fd);
        ::close(_epoll);
    }

    // The players that hold an open connection and received at least bytes.
    std::size_t served(std::uint64_t bytes) const {
        std::lock_guard lock(_mutex);
        std::size_t n = 0;
        for (std::size_t i = 0; i < _bytes.size(); ++i)
            n += _open[i] && _bytes[i] >= bytes;
        return n;
    }

private:
    void read() {
        std::vector<char> buf(1 << 16);
        epoll_event events[64];
        while (!_stop) {
            int n = ::epoll_wait(_epoll, events, 64, 100);
            for (int e = 0; e < n; ++e) {
                auto const i = events[e].data.u64;
                ssize_t got = ::recv(_fds[i], buf.data(), buf.size(), 0);
                std::lock_guard lock(_mutex);
                if (got > 0) {
                    _bytes[i] += std::uint64_t(got);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    _open[i] = false;
                    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, _fds[i], nullptr);
                }
            }
        }
    }

    int _epoll = -1;
    std::vector<int> _fds;
    mutable std::mutex _mutex;  // guards _bytes and _open, written by the reader thread
    std::vector<std::uint64_t> _bytes;
    std::vector<bool> _open;
    std::atomic<bool> _stop = false;
    std::thread _reader;
};

}  // namespace job_test
