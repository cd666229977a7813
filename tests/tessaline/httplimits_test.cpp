// Idle and slow-header clients held against the graph monitor and the live HLS server at
// once: curl is answered meanwhile, and every such connection is closed within its limit.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "live_server_helpers.hpp"
#include "tessaline/fragmentsrv.hpp"
#include "tessaline/monitor_graph.hpp"
#include "utility/http/server.hpp"

using namespace tessaline_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int idle_per_server = 500;
constexpr int slow_per_server = 50;
// The clients come from many loopback addresses, each holding fewer connections than
// either server allows one address.
constexpr int per_source = 20;
// Time the servers and this test's polling may take beyond a limit on a loaded machine.
constexpr auto slack = 5s;

// One held connection, as its client sees it.
struct Held {
    int fd = -1;
    bool slow = false;
    // Opening an idle connection, or sending a slow one's first byte, starts its limit.
    Clock::time_point since;
    std::string received;
    std::optional<Clock::duration> closed_after;
};

// A blocking connection to 127.0.0.1:port from the loopback address source, made
// non-blocking once it is up; -1 when it fails.
int connect_from(std::string const& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// The clients of both servers, run on a thread of their own while the main thread runs
// the event loop: they open the connections, send the slow ones' heads one byte a
// second, and note when the server closes each.
class Clients {
public:
    explicit Clients(std::vector<int> const& ports) {
        _thread = std::thread([this, ports] { run(ports); });
    }
    ~Clients() {
        _thread.join();
        for (auto& h : _held)
            ::close(h.fd);
    }

    bool opened() const { return _opened; }
    bool done() const { return _done; }
    std::vector<Held> const& held() const { return _held; }

private:
    // The slow connections open last and send their first byte at once: a connection
    // that waits for its first byte is an idle one.
    void run(std::vector<int> const& ports) {
        int source = 0;
        for (bool slow : {false, true})
            for (int port : ports)
                for (int i = 0; i < (slow ? slow_per_server : idle_per_server); ++i, ++source) {
                    Held h;
                    h.slow = slow;
                    h.fd = connect_from("127.0.1." + std::to_string(1 + source / per_source), port);
                    h.since = Clock::now();
                    if (slow)
                        send_byte(h, 0);
                    _held.push_back(h);
                    // The listeners' backlog is 5: connecting faster than the event loop
                    // accepts would cost dropped handshakes and their one-second retries.
                    std::this_thread::sleep_for(2ms);
                }
        _opened = true;
        auto const until = Clock::now() + 30s;
        for (size_t sent = 1; Clock::now() < until && !all_closed(); ++sent) {
            auto const next = Clock::now() + 1s;
            while (Clock::now() < next && !all_closed())
                watch(next);
            for (auto& h : _held)
                if (h.slow && !h.closed_after && h.received.empty())
                    send_byte(h, sent);
        }
        _done = true;
    }

    // The n-th byte of a request head that never ends.
    static void send_byte(Held const& h, size_t n) {
        static std::string const head = "GET /channel HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
        ::send(h.fd, &head[n % head.size()], 1, MSG_NOSIGNAL);
    }

    // Waits until something arrives or until, and notes what the servers sent or closed.
    void watch(Clock::time_point until) {
        std::vector<pollfd> fds;
        std::vector<Held*> of;
        for (auto& h : _held)
            if (!h.closed_after && h.fd != -1) {
                fds.push_back({h.fd, POLLIN, 0});
                of.push_back(&h);
            }
        auto const wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0))) <= 0)
            return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Held& h = *of[i];
            char buf[512];
            ssize_t n;
            while ((n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                h.received.append(buf, static_cast<size_t>(n));
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                h.closed_after = Clock::now() - h.since;
        }
    }

    bool all_closed() const {
        return std::all_of(_held.begin(), _held.end(), [](Held const& h) { return h.closed_after.has_value(); });
    }

    std::vector<Held> _held;
    std::atomic<bool> _opened{false};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// Enough descriptors for both ends of every held connection.
bool raise_descriptor_limit(rlim_t wanted) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= wanted)
        return true;
    if (lim.rlim_max < wanted)
        return false;
    lim.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace

TEST(HttpLimits, IdleAndSlowClientsAreClosedWhileOthersAreServed) {
    if (!raise_descriptor_limit(4 * (idle_per_server + slow_per_server) + 512))
        GTEST_SKIP() << "too few descriptors for the held connections";
    ScratchDir scratch;
    int const monitor_port = free_port();
    tl::run_graph_monitor(utility::make_sockaddr("127.0.0.1:" + std::to_string(monitor_port)));
    tl::FragmentSrv::Config config;
    int const hls_port = free_port();
    config.ip = "127.0.0.1:" + std::to_string(hls_port);
    config.maxclients = 2000;
    FilterHarness<tl::FragmentSrv> hls(config);
    hls.filter->set_name("limits");
    ASSERT_TRUE(wait_listening(monitor_port));
    ASSERT_TRUE(wait_listening(hls_port));

    std::optional<Clients> clients;
    clients.emplace(std::vector<int>{monitor_port, hls_port});
    ASSERT_TRUE(run_loop_until([&] { return clients->opened(); }));

    for (auto const& [url, status] :
         {std::pair{"http://127.0.0.1:" + std::to_string(monitor_port) + "/", 404},
          std::pair{"http://127.0.0.1:" + std::to_string(hls_port) + "/crossdomain.xml", 200}}) {
        auto const asked = Clock::now();
        Reply const r = curl(scratch.path, {}, url);
        EXPECT_EQ(r.status, status) << url;
        EXPECT_LT(Clock::now() - asked, 5s) << url;
    }

    ASSERT_TRUE(run_loop_until([&] { return clients->done(); }));
    auto const idle_limit = std::chrono::milliseconds(utility::http::Server::default_idle_ms) + slack;
    auto const head_limit = std::chrono::milliseconds(utility::http::Server::default_head_deadline_ms) + slack;
    int unopened = 0, open = 0, late = 0, unanswered = 0;
    Clock::duration longest_idle{}, longest_slow{};
    for (auto const& h : clients->held()) {
        if (h.closed_after)
            (h.slow ? longest_slow : longest_idle) = std::max(h.slow ? longest_slow : longest_idle, *h.closed_after);
        if (h.fd == -1) {
            ++unopened;
            continue;
        }
        if (!h.closed_after)
            ++open;
        else if (*h.closed_after > (h.slow ? head_limit : idle_limit))
            ++late;
        if (h.slow && !h.received.starts_with("HTTP/1.1 408 Request Timeout\r\n"))
            ++unanswered;
        if (!h.slow) {
            EXPECT_EQ(h.received, "");
        }
    }
    EXPECT_EQ(unopened, 0);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(late, 0) << "longest idle " << std::chrono::duration_cast<std::chrono::milliseconds>(longest_idle).count()
                       << " ms, longest slow "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(longest_slow).count() << " ms";
    EXPECT_EQ(unanswered, 0);
    clients.reset();
}
