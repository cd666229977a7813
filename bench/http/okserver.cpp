// Answers every request with 200 "OK" on 127.0.0.1:<port> until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "utility/http/server.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streamfactory.hpp"

namespace {

// The reply is the same whatever was asked, since on_request_end reads nothing from the request;
// main starts a factory for this class on the loopback port, then enters the reactor.
class OkServer : public utility::http::Server {
protected:
    void on_request_end() override {
        utility::http::Response* r = response();
        r->setStatus(200, "OK");
        r->setHeader("Content-Type", "text/plain");
        r->send("OK");
        send_response();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s port\n", argv[0]);
        return 2;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Network byte order: 8080, 0x1F90, is stored as bytes 1F 90.
    sin.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto factory = boost::make_shared<utility::SimpleGenericFactory<OkServer>>();
    factory->run(utility::SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin), 1024);
    // Comes after the factory's run; main's local factory pointer stays in scope throughout this
    // call.
    utility::reactor::run();
}
