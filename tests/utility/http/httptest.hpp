#pragma once

// Helpers of the HTTP tests: a recording server, a listening socket on 127.0.0.1, a
// blocking raw client run beside the event loop, and splitting of received answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "../helpers.hpp"
#include "utility/http/server.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streamfactory.hpp"
#include "utility/writecallback.hpp"

namespace utility::http::test {

using namespace std::chrono_literals;
using utility::test::spin_until;
using utility::test::wait_for;

struct Piece {
    size_t offset, len, rest;
    bool operator==(const Piece&) const = default;
};

// What the server saw of one request.
struct Seen {
    std::string method;
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> args;
    boost::optional<std::string> arg_a;
    std::string host;
    std::string post;
    std::vector<Piece> pieces;
    bool nodelay = false;
    // The connection's output not yet handed to the socket when the request came.
    size_t queued = 0;
};

// Requests seen by every TestServer; the client thread reads it too.
class Journal {
public:
    static Journal& get() {
        static Journal j;
        return j;
    }
    void clear() {
        std::lock_guard lock(_mx);
        _seen.clear();
        _pieces.clear();
    }
    void piece(Piece p) {
        std::lock_guard lock(_mx);
        _pieces.push_back(p);
    }
    void add(Seen s) {
        std::lock_guard lock(_mx);
        s.pieces.swap(_pieces);
        _seen.push_back(std::move(s));
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(_mx);
        return _seen;
    }
    size_t pieces() {
        std::lock_guard lock(_mx);
        return _pieces.size();
    }

private:
    std::mutex _mx;
    std::vector<Seen> _seen;
    std::vector<Piece> _pieces;
};

// Answers by the first path element:
//   ok      200 "OK" text/plain with the body OK
//   later   the same, 20 ms later from a timer (or as many as the argument ms says)
//   throw   a handler failure
//   missing error 404 "Not found"
//   conn    sets "Connection: close" itself; lconn sets "connection"
//   mixed   a byte body and an item body; items an item body only; local a local Response
//   header  200 "OK" with the header X-Echo carrying the argument a
//   partial 206 "Partial" with the body OK
//   routine 503 "Service Unavailable" marked as a routine answer; with the argument
//           then=fault, 500 "Failed" set after the mark
//   locked  200 "OK" given while holding a lock that every TestServer shares; 500
//           "Re-entered" when the lock is held already
//   big     200 "OK" with a body of big_body bytes; huge with huge_body bytes, more than
//           the sockets between server and client hold
//   stream  an answer without end: a line, then whatever comes later
//   other   200 "OK" with the method and the whole path as body
class TestServer : public Server {
public:
    static constexpr size_t big_body = 16 * 1024;
    static constexpr size_t huge_body = 16 * 1024 * 1024;

    void feed(std::string_view bytes) { on_data_ready(bytes.data(), bytes.size()); }

protected:
    void on_body(const char* data, size_t len, size_t offset, size_t rest) override {
        Journal::get().piece({offset, len, rest});
        Server::on_body(data, len, offset, rest);
    }

    void on_request_end() override {
        Seen s;
        s.method = method_string().str();
        for (size_t i = 0; i < path_size(); ++i)
            s.path.push_back(path_element(i));
        s.args = args();
        s.arg_a = arg("a");
        s.host = host();
        s.post = post_data();
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        s.nodelay = ::getsockopt(fileno(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0 && nodelay;
        s.queued = write_queue_size();
        Journal::get().add(std::move(s));
        answer(path_size() ? path_element(0) : std::string());
    }

private:
    void ok(Response* r) {
        r->setStatus(200, "OK");
        r->setHeader("Content-Type", "text/plain");
        r->send("OK");
    }

    void answer(const std::string& what) {
        if (what == "ok") {
            ok(response());
            send_response();
        } else if (what == "later") {
            boost::weak_ptr<TestServer> weak = self<TestServer>();
            reactor::set_timer(
                [weak] {
                    if (auto s = weak.lock()) {
                        s->ok(s->response());
                        s->send_response();
                    }
                },
                std::stoi(arg("ms").value_or("20")));
        } else if (what == "throw") {
            throw std::runtime_error("handler failed");
        } else if (what == "missing") {
            throw error(404, "Not found");
        } else if (what == "conn" || what == "lconn") {
            response()->setStatus(200, "OK");
            response()->setHeader(what == "conn" ? "Connection" : "connection", "close");
            send_response();
        } else if (what == "mixed" || what == "items") {
            response()->setStatus(200, "OK");
            if (what == "mixed")
                response()->send("bytes");
            response()->send(new ConstBuffer("0123456789"));
            send_response();
        } else if (what == "partial") {
            response()->setStatus(206, "Partial");
            response()->send("OK");
            send_response();
        } else if (what == "routine") {
            response()->setStatus(503, "Service Unavailable");
            response()->setRoutine();
            if (arg("then").value_or("") == "fault")
                response()->setStatus(500, "Failed");
            send_response();
        } else if (what == "header") {
            response()->setStatus(200, "OK");
            response()->setHeader("X-Echo", arg("a").value_or(""));
            send_response();
        } else if (what == "locked") {
            static std::mutex shared;
            std::unique_lock lock(shared, std::try_to_lock);
            response()->setStatus(lock ? 200 : 500, lock ? "OK" : "Re-entered");
            send_response();
        } else if (what == "big" || what == "huge") {
            response()->setStatus(200, "OK");
            const std::string body(what == "big" ? big_body : huge_body, 'b');
            response()->send(body.data(), body.size());
            send_response();
        } else if (what == "stream") {
            carry_stream();
            send("HTTP/1.0 200 Ok\r\n\r\nline\n");
        } else if (what == "local") {
            Response r;
            ok(&r);
            send_response(&r);
        } else {
            response()->setStatus(200, "OK");
            const std::string body = method_string().str() + " " + fullpath();
            response()->send(body.data(), body.size());
            send_response();
        }
    }
};

// Makes TestServers with the given limits; an idle time of 0 leaves the server's own.
class TestFactory : public StreamFactory {
public:
    TestFactory(int idle_ms, int head_ms) : _idle_ms(idle_ms), _head_ms(head_ms) {}

    Protocol::sptr create(sockaddr*, size_t) override {
        auto server = boost::make_shared<TestServer>();
        if (_idle_ms != 0)
            server->set_inactivity_timeout(_idle_ms);
        server->set_head_deadline(_head_ms);
        return server;
    }

private:
    int _idle_ms;
    int _head_ms;
};

// A listening socket on 127.0.0.1 with a port the system chose.
inline uint16_t listen_local(int idle_ms = 0, int head_ms = Server::default_head_deadline_ms) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto factory = boost::make_shared<TestFactory>(idle_ms, head_ms);
    factory->run(SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin), 16);
    socklen_t len = sizeof sin;
    if (::getsockname(factory->fileno(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        throw std::runtime_error("getsockname");
    return ntohs(sin.sin_port);
}

// A blocking client socket; reads wait at most until a deadline.
class Client {
public:
    explicit Client(uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
            throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void shutdown_write() { ::shutdown(_fd, SHUT_WR); }
    int fileno() const { return _fd; }

    // Reads until done(text) holds, the peer closes, or the deadline passes.
    std::string read_until(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds deadline = 10s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done(_text) && !_eof && std::chrono::steady_clock::now() < end) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            _reset = n < 0 && errno == ECONNRESET;
            if (n <= 0)
                _eof = true;
            else
                _text.append(buf, static_cast<size_t>(n));
        }
        return _text;
    }
    std::string read_to_eof(std::chrono::milliseconds deadline = 10s) {
        return read_until([](const std::string&) { return false; }, deadline);
    }
    bool eof() const { return _eof; }
    // The reading ended with the peer resetting the connection.
    bool reset() const { return _reset; }

private:
    int _fd;
    std::string _text;
    bool _eof = false;
    bool _reset = false;
};

// True while a connection to 127.0.0.1:port is accepted.
inline bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool yes = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return yes;
}

// One answer as received.
struct Answer {
    std::string head;  // status line and headers, without the blank line
    std::string body;
};

// Where the complete answer that starts at pos ends its head (before the blank line) and
// itself; npos for both when the bytes there are not yet a whole answer. With head_only
// the bodies are not sent.
struct AnswerBounds {
    size_t head_end = std::string::npos;
    size_t end = std::string::npos;
};
inline AnswerBounds answer_at(const std::string& text, size_t pos, bool head_only) {
    const size_t blank = text.find("\r\n\r\n", pos);
    if (blank == std::string::npos)
        return {};
    const std::string_view head(text.data() + pos, blank - pos);
    const size_t cl = head.find("Content-Length: ");
    const size_t length = cl == std::string::npos ? 0 : std::stoul(std::string(head.substr(cl + 16)));
    const size_t end = blank + 4 + (head_only ? 0 : length);
    if (text.size() < end)
        return {};
    return {blank, end};
}

// Splits received bytes into complete answers.
inline std::vector<Answer> answers(const std::string& text, bool head_only = false) {
    std::vector<Answer> out;
    for (size_t pos = 0;;) {
        const AnswerBounds a = answer_at(text, pos, head_only);
        if (a.end == std::string::npos)
            return out;
        out.push_back({text.substr(pos, a.head_end - pos), text.substr(a.head_end + 4, a.end - a.head_end - 4)});
        pos = a.end;
    }
}

// How many complete answers the bytes hold. Counts without copying: the waits below ask
// after every read, and copying every body each time made a long exchange quadratic.
inline size_t count_answers(const std::string& text, bool head_only = false) {
    size_t n = 0;
    for (size_t pos = 0; (pos = answer_at(text, pos, head_only).end) != std::string::npos;)
        ++n;
    return n;
}

inline std::function<bool(const std::string&)> has_answers(size_t n, bool head_only = false) {
    return [n, head_only](const std::string& t) { return count_answers(t, head_only) >= n; };
}

// Whether some line of a log holds all the parts, in this order.
inline bool has_line(const std::string& log, const std::vector<std::string>& parts) {
    for (const std::string& line : utility::test::lines_of(log)) {
        size_t at = 0;
        bool all = true;
        for (const std::string& part : parts) {
            at = line.find(part, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            at += part.size();
        }
        if (all)
            return true;
    }
    return false;
}

// Runs the client on its own thread while this thread runs the event loop.
inline void with_client(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        client();
        done = true;
    });
    spin_until([&] { return done.load(); }, 30s);
    t.join();
}

// A server on one end of a socket pair, fed chunk by chunk by the test itself; the
// other end shows what it writes.
class Fed {
public:
    Fed() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        _peer = sv[1];
        server = boost::make_shared<TestServer>();
        server->attach(sv[0]);
    }
    ~Fed() {
        if (server->fileno() != -1)
            server->kill();
        ::close(_peer);
    }

    // Runs the loop until the peer has received n answers (or it sees the end).
    std::string read(size_t n, bool head_only = false) {
        spin_until(
            [&] {
                pull();
                return _eof || count_answers(_text, head_only) >= n;
            },
            5s);
        return _text;
    }
    // Runs the loop until the server has closed its side.
    bool closed() {
        return spin_until(
            [&] {
                pull();
                return _eof;
            },
            5s);
    }
    void peer_shutdown() { ::shutdown(_peer, SHUT_WR); }

    boost::shared_ptr<TestServer> server;

private:
    void pull() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(_peer, buf, sizeof buf, 0);
            if (n > 0) {
                _text.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                _eof = true;
            return;
        }
    }

    int _peer;
    std::string _text;
    bool _eof = false;
};

}  // namespace utility::http::test
