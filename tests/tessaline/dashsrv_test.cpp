#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../jobs/job_helpers.hpp"
#include "filter_harness.hpp"
#include "tessaline/dashsrv.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/childreaper.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// The cast gives a null pointer if the factory built something other than a DashSrv.
boost::shared_ptr<tl::DashSrv> make_server(std::string const& params) {
    fa::ptree p;
    std::istringstream in(params);
    fa::read_ptree(in, p);
    fa::FactoryContext ctx;
    ctx.params = &p;
    return boost::dynamic_pointer_cast<tl::DashSrv>(fa::create_DashServer(ctx));
}

// curl on a thread of its own while this (main) thread runs the event loop.
job_test::Answer fetch_serving(job_test::TempDir const& dir, std::string const& url,
                               std::vector<std::string> const& extra = {}) {
    // The client thread writes this answer and the caller's thread reads it only after join(), so
    // only the done flag has to be atomic.
    job_test::Answer a;
    std::atomic<bool> done{false};
    std::thread client([&] {
        utility::ChildReaper::Keep keep;
        a = job_test::fetch(dir, url, extra);
        done = true;
    });
    // Joining without running the loop first would block this thread, and curl would wait for an
    // answer that the loop never gets to give.
    run_loop_until([&] { return done.load(); });
    client.join();
    return a;
}

// A listening TCP socket on that port of 127.0.0.1, as the system lists it.
bool listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line of the table holds the column titles.
    std::getline(tcp, line);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

class DashServerListener : public ::testing::Test {
protected:
    DashServerListener() : _port(job_test::unused_port()) { _dir.write("a.m4s", "segment"); }

    // The text in more follows the ip line, so a test can add keys such as maxclients. A listener
    // that never appears is recorded as a failure, but the server is returned all the same.
    boost::shared_ptr<tl::DashSrv> listen(std::string const& more = "") {
        auto server =
            make_server("rootdir " + _dir.path().string() + "\nip 127.0.0.1:" + std::to_string(_port) + "\n" + more);
        EXPECT_TRUE(run_loop_until([&] { return listening(_port); }));
        return server;
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

    job_test::TempDir _dir;
    int _port;
};

}  // namespace

TEST_F(DashServerListener, AfterTheFilterIsGoneItsListenerAnswersGone) {
    auto server = listen();
    auto const before = fetch_serving(_dir, url("/a.m4s"));
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "segment");
    // The listener outlives the filter: the port still accepts connections, but the file served a
    // moment ago is now answered with a 500.
    server.reset();
    auto const after = fetch_serving(_dir, url("/a.m4s"));
    EXPECT_EQ(after.status, 500);
    EXPECT_NE(after.headers.find("500 Gone."), std::string::npos) << after.headers;
    EXPECT_EQ(after.body, "The DASH server has stopped\n");
}

TEST_F(DashServerListener, ConnectionsBeyondMaxclientsAreRefused) {
    auto server = listen("maxclients 1");
    // This connection sends no request; merely being open, it takes up the one client allowed.
    int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(_port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A refused client gets no HTTP answer at all, so the status stays 0 and curl itself reports
    // an error. The limit of five seconds keeps curl from hanging.
    auto const refused = fetch_serving(_dir, url("/a.m4s"), {"-m", "5"});
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.curl_status, 0);
    ::close(idle);
    // The server notices the closed connection only when its loop runs, so the place may not be
    // free at once and the fetch is repeated.
    EXPECT_TRUE(eventually([&] { return fetch_serving(_dir, url("/a.m4s"), {"-m", "5"}).status == 200; }));
}

namespace {

struct ReadingCase {
    char const* what;
    char const* params;
    char const* target;
    char const* status_line;
    bool variant;  // the timeline-free manifest was written
};

// By default the first two path elements, "module" and "D", are skipped and the rest is looked up
// under rootdir. With url_offset 1 the element "any" is skipped too, so both targets lead to
// live.mpd. A manifest that doesn't exist gives 503, not 404.
ReadingCase const reading_cases[] = {
    {"defaults", "", "/module/D/live.mpd", "HTTP/1.1 200 OK", false},
    {"a url offset skips one more element", "url_offset 1", "/module/D/any/live.mpd", "HTTP/1.1 200 OK", false},
    {"no_timeline 1", "no_timeline 1", "/module/D/live.mpd", "HTTP/1.1 200 OK", true},
    {"no_timeline true", "no_timeline true", "/module/D/live.mpd", "HTTP/1.1 200 OK", true},
    {"a missing manifest", "", "/module/D/gone.mpd", "HTTP/1.1 503 Service Unavailable", false},
};

}  // namespace

TEST(DashServer, FactoryKeysThroughTheMonitorPath) {
    for (auto const& tc : reading_cases) {
        job_test::TempDir dir;
        dir.write("live.mpd", "<MPD>\n");
        auto server = make_server("rootdir " + dir.path().string() + "\n" + tc.params);
        HttpProbe probe([&](auto const& s) { server->on_http(s); });
        auto const answer = probe.request("GET", tc.target);
        EXPECT_TRUE(answer.starts_with(tc.status_line)) << tc.what << ": " << answer;
        EXPECT_EQ(std::filesystem::exists(dir / "live_no_tl.mpd"), tc.variant) << tc.what;
    }
    // Values that can't be read are refused when the server is built, not at the first request;
    // "yes" is no boolean here, though "true" and 1 are.
    for (char const* bad : {"url_offset one", "no_timeline yes"})
        EXPECT_THROW(make_server(std::string("rootdir /tmp\n") + bad), tl::flowassembler::BadKey) << bad;
}
