#pragma once

// Helpers of the live HTTP server tests: a port of their own, curl run while the main thread
// drives the event loop, and a plain TCP client on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hls_test_helpers.hpp"
#include "reservedport.hpp"

extern char** environ;

namespace tessaline_test {

// A TCP port of 127.0.0.1 for a server of the test: no one else takes it while the test
// process lives.
inline int free_port() {
    return reserved_port();
}

// A connected TCP client of 127.0.0.1:port, or -1.
inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs the event loop until something listens on the port.
inline bool wait_listening(int port) {
    return run_loop_until([&] {
        int fd = connect_to(port);
        if (fd == -1)
            return false;
        ::close(fd);
        return true;
    });
}

// One answer as curl received it.
struct Reply {
    int curl_status = -1;  // curl's exit status
    int status = 0;        // HTTP status; 0 without an answer
    std::string reason;
    std::string head;  // status line and headers
    std::string body;

    // The value of the first header of that name (compared exactly), or nothing.
    std::optional<std::string> header(std::string const& name) const {
        std::istringstream in(head);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.starts_with(name + ": "))
                return line.substr(name.size() + 2);
        }
        return std::nullopt;
    }
};

// Runs curl with these arguments (no shell) and the URL while the main thread drives the
// event loop; the head and body are split at the first blank line.
inline Reply curl(fs::path const& dir, std::vector<std::string> args, std::string const& url) {
    static std::atomic<int> count{0};
    fs::path const out = dir / ("curl-" + std::to_string(++count) + ".out");
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    Reply reply;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> cargs;
        for (auto& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "curl", &actions, nullptr, cargs.data(), environ) == 0) {
            int st = 0;
            ::waitpid(pid, &st, 0);
            reply.curl_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        done = true;
    });
    EXPECT_TRUE(run_loop_until([&] { return done.load(); }));
    runner.join();
    std::string const all = read_file(out);
    auto const blank = all.find("\r\n\r\n");
    reply.head = all.substr(0, blank);
    reply.body = blank == std::string::npos ? "" : all.substr(blank + 4);
    std::istringstream first(reply.head);
    std::string proto;
    first >> proto >> reply.status;
    std::getline(first, reply.reason);
    if (auto const cr = reply.reason.find('\r'); cr != std::string::npos)
        reply.reason.erase(cr);
    if (!reply.reason.empty() && reply.reason.front() == ' ')
        reply.reason.erase(0, 1);
    return reply;
}

}  // namespace tessaline_test
