#pragma once

// A small HTTP server of the tests on 127.0.0.1 standing in for a key server (or any
// other outside server): it answers every request with what its responder makes of the
// request's target and records the targets and bodies. It runs on a thread of its own, so it answers whether or not the
// test runs the event loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pollready.hpp"

namespace key_server_test {

// A whole HTTP/1.1 answer with a Content-Length and "Connection: close".
inline std::string http_answer(int status, std::string const& body, std::string const& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class KeyServer {
public:
    using Responder = std::function<std::string(std::string const& target)>;
    // Sees the request's body too.
    using BodyResponder = std::function<std::string(std::string const& target, std::string const& body)>;

    explicit KeyServer(Responder responder) : KeyServer(ignoring_body(std::move(responder))) {}
    explicit KeyServer(BodyResponder responder) : _responder(std::move(responder)) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(_fd, 16) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("key server cannot listen");
        _port = ntohs(sa.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~KeyServer() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    KeyServer(KeyServer const&) = delete;
    KeyServer& operator=(KeyServer const&) = delete;

    // Host and port, as a key-server address is configured.
    std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

    // The request targets (path and query) received so far, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(_mx);
        return _requests;
    }

    // The request bodies received so far, in order.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(_mx);
        return _bodies;
    }

    void respond_with(Responder responder) { respond_with(ignoring_body(std::move(responder))); }
    void respond_with(BodyResponder responder) {
        std::lock_guard lock(_mx);
        _responder = std::move(responder);
    }

private:
    static BodyResponder ignoring_body(Responder responder) {
        return [responder = std::move(responder)](std::string const& target, std::string const&) {
            return responder(target);
        };
    }

    static size_t content_length(std::string const& head) {
        auto const at = head.find("\r\nContent-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
    }

    void serve() {
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int const c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                answer(c);
                ::close(c);
            }
        }
    }

    // Appends what the connection sends next; false when it ends or sends nothing for 2 s.
    static bool read_more(int c, std::string& into) {
        pollfd p{c, POLLIN, 0};
        if (tessaline_test::poll_ready(&p, 1, std::chrono::steady_clock::now() + std::chrono::seconds(2)) <= 0)
            return false;
        char buf[4096];
        ssize_t const n = ::read(c, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    void answer(int c) {
        std::string request;
        size_t head_end;
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos)
            if (request.size() >= 65536 || !read_more(c, request))
                return;
        auto const first = request.find(' ');
        auto const second = request.find(' ', first + 1);
        std::string const target = request.substr(first + 1, second - first - 1);
        std::string body = request.substr(head_end + 4);
        for (size_t const expected = content_length(request); body.size() < expected;)
            if (!read_more(c, body))
                return;
        std::string reply;
        {
            std::lock_guard lock(_mx);
            _requests.push_back(target);
            _bodies.push_back(body);
            reply = _responder(target, body);
        }
        for (size_t done = 0; done < reply.size();) {
            ssize_t const n = ::write(c, reply.data() + done, reply.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    BodyResponder _responder;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mx;
    std::vector<std::string> _requests;
    std::vector<std::string> _bodies;
    std::thread _thread;
};

}  // namespace key_server_test
