/*
 * Downloads a media file through a socket source into a file writer and compares the copy byte for
 * byte, with a small HTTP server running inside the test process. The server listens before its
 * thread starts, so the job can connect at any time after construction. The thread serves one
 * connection and stores the request, which the test reads after the job has ended.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// Answers one HTTP GET on 127.0.0.1 with a 200 and the body, then closes; the request
// line and headers it read are kept.
class OneFileServer {
public:
    explicit OneFileServer(std::string body) : _body(std::move(body)) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_listen, 4);
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len);
        // The bind asked for port 0, which lets the kernel pick a free one; getsockname has
        // written that choice into a.
        _port = ntohs(a.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes an accept still waiting because no client came;
    // without that the join would not return. The descriptor is closed only after the join, as the
    // thread may be using it until then.
    ~OneFileServer() {
        ::shutdown(_listen, SHUT_RDWR);
        _thread.join();
        ::close(_listen);
    }
    OneFileServer(OneFileServer const&) = delete;
    OneFileServer& operator=(OneFileServer const&) = delete;

    int port() const { return _port; }
    std::string const& request() const { return _request; }

private:
    void serve() {
        int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char buf[1024];
        while (_request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            _request.append(buf, static_cast<size_t>(n));
        }
        std::string const answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(_body.size()) + "\r\nServer: test\r\n\r\n" + _body;
        // A write may take only part of the answer, so each round goes on from the bytes already
        // sent.
        for (size_t done = 0; done < answer.size();) {
            ssize_t n = ::write(fd, answer.data() + done, answer.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }

    std::string _body;
    int _listen;
    int _port = 0;
    std::string _request;
    std::thread _thread;
};

TEST(InputsJob, SocketReaderCopiesAFileServedOverHttp) {
    TempDir dir;
    std::string const media = read_file(av_file(dir, 2));
    OneFileServer server(media);
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/media/av.ts";
    auto const copy = dir / "copy.ts";
    Tessaline job(dir, "stream {\n    main {\n        in {\n            class SocketReader\n            address " +
                           url + "\n        }\n        FileWriter { filename \"" + copy.string() + "\" }\n    }\n}\n");
    EXPECT_EQ(job.wait(), 0) << job.err();
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of both files.
    EXPECT_TRUE(read_file(copy) == media);
    EXPECT_EQ(server.request(),
              "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

}  // namespace
