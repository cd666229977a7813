#pragma once

// Raw-socket HTTP clients of the delivery job tests: one connection that writes many
// requests at once and reads the answers in order, and crowds of connections opened all
// at once from several loopback addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "job_helpers.hpp"

namespace job_test {

// One answer as received: the status line and headers, and the body its Content-Length
// gives.
struct RawAnswer {
    int status = 0;
    std::string head;
    std::string body;

    std::optional<std::string> header(std::string const& name) const {
        std::string const key = "\r\n" + name + ": ";
        auto const at = head.find(key);
        if (at == std::string::npos)
            return std::nullopt;
        auto const from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// Takes the complete answers off the front of text, in order.
inline std::vector<RawAnswer> take_answers(std::string& text) {
    std::vector<RawAnswer> out;
    size_t at = 0;
    for (;;) {
        size_t const blank = text.find("\r\n\r\n", at);
        if (blank == std::string::npos)
            break;
        RawAnswer a;
        a.head = text.substr(at, blank + 2 - at);
        auto const length = a.header("Content-Length");
        size_t const size = length ? std::stoul(*length) : 0;
        if (text.size() < blank + 4 + size)
            break;
        a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
        a.body = text.substr(blank + 4, size);
        out.push_back(std::move(a));
        at = blank + 4 + size;
    }
    text.erase(0, at);
    return out;
}

inline sockaddr_in loopback(int port, char const* address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A socket connecting from source (port chosen by the system) to 127.0.0.1:port; -1 when
// it cannot be made. Non-blocking: the connection completes while the caller goes on.
inline int start_connection(int port, char const* source) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in const from = loopback(0, source);
    sockaddr_in const to = loopback(port);
    if (fd == -1)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client connection that writes every request it is given and reads answers in
// order. Reads stop at a deadline, or at once when stop() holds (the job has ended).
class RawClient {
public:
    explicit RawClient(int port) : _fd(start_connection(port, "127.0.0.1")) {
        if (_fd == -1)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~RawClient() { ::close(_fd); }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    // Writes all of bytes, waiting while the socket is full; false when the peer is gone.
    bool send(std::string_view bytes, Clock::duration within = deadline) {
        auto const until = Clock::now() + within;
        while (!bytes.empty() && Clock::now() < until) {
            pollfd p{_fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            ssize_t const n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                bytes.remove_prefix(static_cast<size_t>(n));
        }
        return bytes.empty();
    }

    // The next n answers; fewer when the connection ends, the deadline passes or stop()
    // holds first.
    std::vector<RawAnswer> answers(size_t n, std::function<bool()> const& stop, Clock::duration within = deadline) {
        std::vector<RawAnswer> got;
        auto const until = Clock::now() + within;
        while (got.size() < n && !_eof && Clock::now() < until && !stop()) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[65536];
            ssize_t const r = ::recv(_fd, buf, sizeof buf, 0);
            if (r <= 0 && errno != EAGAIN && errno != EINTR) {
                _eof = true;
                continue;
            }
            if (r > 0)
                _text.append(buf, static_cast<size_t>(r));
            for (auto& a : take_answers(_text))
                got.push_back(std::move(a));
        }
        return got;
    }

    // Whether the server closed the connection (seen by answers()).
    bool ended() const { return _eof; }

private:
    int _fd;
    std::string _text;
    bool _eof = false;
};

// What became of one connection of a crowd.
struct CrowdMember {
    std::optional<RawAnswer> answer;
    Clock::duration answered_after{};  // from the start of the crowd
    uint32_t retransmitted = 0;        // segments the client had to send again
};

// Opens one connection per source address in turn (count in all) to 127.0.0.1:port, all
// at once, writes request on each as soon as it is connected and reads one answer on
// each; returns once every connection was answered or ended, or the time runs out.
inline std::vector<CrowdMember> crowd(int port, std::vector<std::string> const& sources, size_t count,
                                      std::string const& request, Clock::duration within) {
    struct Member {
        int fd;
        bool sent = false;
        bool done = false;
        std::string text{};
    };
    std::vector<Member> members;
    std::vector<CrowdMember> result(count);
    auto const started = Clock::now();
    for (size_t i = 0; i < count; ++i)
        members.push_back(Member{.fd = start_connection(port, sources[i % sources.size()].c_str())});
    auto const until = started + within;
    size_t open = count;
    while (open != 0 && Clock::now() < until) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < count; ++i)
            if (!members[i].done && members[i].fd != -1) {
                fds.push_back({members[i].fd, static_cast<short>(members[i].sent ? POLLIN : POLLOUT), 0});
                which.push_back(i);
            }
        if (fds.empty())
            break;
        if (::poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            Member& m = members[which[k]];
            if (fds[k].revents == 0)
                continue;
            if (!m.sent) {
                m.sent =
                    ::send(m.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
                m.done = !m.sent;
            } else {
                char buf[16384];
                ssize_t const r = ::recv(m.fd, buf, sizeof buf, 0);
                if (r > 0)
                    m.text.append(buf, static_cast<size_t>(r));
                auto answers = take_answers(m.text);
                if (!answers.empty()) {
                    result[which[k]].answer = std::move(answers.front());
                    result[which[k]].answered_after = Clock::now() - started;
                }
                m.done = !answers.empty() || r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
            }
            open -= m.done ? 1 : 0;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (members[i].fd == -1)
            continue;
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(members[i].fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
            result[i].retransmitted = info.tcpi_total_retrans;
        ::close(members[i].fd);
    }
    return result;
}

}  // namespace job_test
