#pragma once

// Helpers of the input-source tests: media made with the ffmpeg program in a temporary
// folder, typed views of what a source emitted, one request to a module's commands, and
// a scripted TCP peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "tessaline/filterbase.hpp"

namespace tessaline_test {

// A fresh folder for one test's media, removed with the object.
class MediaDir : public ScratchDir {
public:
    // Runs the ffmpeg program with args (output names relative to the folder are not
    // resolved: pass file() paths); true when it succeeded.
    static bool ffmpeg(std::string const& args) {
        return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + args).c_str()) == 0;
    }
};

// A source under test and what it emits; sources work on their own threads and may
// outlive the test for a while, which the collected messages allow for.
template <class F>
using SourceHarness = FilterHarness<F>;

// Seconds of 25 fps test video and sine audio, H.264 and AAC in MPEG-TS.
inline std::string av_ts(MediaDir const& dir, double seconds, std::string const& name = "av.ts") {
    std::string const out = dir.file(name);
    std::string const t = std::to_string(seconds);
    EXPECT_TRUE(MediaDir::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t " + t +
                                 " -c:v libx264 -g 25 -bf 0 -c:a aac -f mpegts " + out));
    return out;
}

// One second of 25 fps test video without B-frames, H.264 in MPEG-TS.
inline std::string video_ts(MediaDir const& dir) {
    std::string const out = dir.file("video.ts");
    EXPECT_TRUE(MediaDir::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 -f mpegts " + out));
    return out;
}

template <class T>
size_t count_of(std::vector<MessagePtr> const& msgs) {
    return of_type<T>(msgs).size();
}

// Packets of the stream of that name.
inline std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets_of(std::vector<MessagePtr> const& msgs,
                                                                            std::string const& stream) {
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> out;
    for (auto const& p : of_type<cmd::MediaPacket>(msgs))
        if (p->stream()->name() == stream)
            out.push_back(p);
    return out;
}

inline void write_all(int fd, std::string const& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request to a module's HTTP commands: METHOD /module/<name>/<target>.
inline HttpReply module_request(boost::shared_ptr<tl::FilterBase> module, std::string const& target,
                                std::string const& method = "GET") {
    HttpProbe probe([module](boost::shared_ptr<utility::http::Server> const& s) { module->on_http(s); });
    std::string const text = probe.request(method, "/module/" + module->name() + "/" + target);
    HttpReply r;
    size_t const end = text.find("\r\n\r\n");
    r.head = text.substr(0, end);
    if (end != std::string::npos)
        r.body = text.substr(end + 4);
    if (text.size() > 12)
        r.status = std::stoi(text.substr(9, 3));
    return r;
}

// A TCP peer on 127.0.0.1 that serves each accepted connection with a script: it is
// handed the request bytes read so far (empty when the client sends nothing) and the
// connection, which it closes on return.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd, std::string const& request)>;

    explicit ScriptedPeer(Script script, bool read_request = true) : _script(std::move(script)) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_listen, 8);
        _thread = std::thread([this, read_request] { serve(read_request); });
    }
    ~ScriptedPeer() {
        _stop = true;
        ::shutdown(_listen, SHUT_RDWR);
        _thread.join();
        ::close(_listen);
    }
    ScriptedPeer(ScriptedPeer const&) = delete;
    ScriptedPeer& operator=(ScriptedPeer const&) = delete;

    uint16_t port() const { return local_port(_listen); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    int connections() const { return _connections; }
    std::string first_request() {
        std::lock_guard lock(_mx);
        return _requests.empty() ? std::string() : _requests.front();
    }

private:
    void serve(bool read_request) {
        while (!_stop) {
            int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++_connections;
            std::string request = read_request ? read_head(fd) : std::string();
            {
                std::lock_guard lock(_mx);
                _requests.push_back(request);
            }
            _script(fd, request);
            ::close(fd);
        }
    }

    // What the client sends up to its empty line, or what came within half a second.
    static std::string read_head(int fd) {
        timeval tv{0, 500000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A read with a time limit is not restarted after a signal handler (see pollready.hpp).
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        return head;
    }

    Script _script;
    int _listen;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    std::mutex _mx;
    std::vector<std::string> _requests;
    std::thread _thread;
};

// The text of every DumbData block, joined.
inline std::string joined_data(std::vector<MessagePtr> const& msgs) {
    std::string out;
    for (auto const& d : of_type<cmd::DumbData>(msgs)) {
        auto [p, n] = d->data();
        out.append(p, n);
    }
    return out;
}

}  // namespace tessaline_test
