// Crowds of RTMP players in whole jobs: players coming and going for minutes leave the
// engine's memory and descriptors as they found them, and thousands of players connected
// do not hold a SIGTERM back.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "rtmp_job_helpers.hpp"

namespace job_test {
namespace {

// What one churning player does, as real players do.
enum class Way {
    watch,       // reads while it stays, then closes
    drop,        // reads while it stays, then resets: its network went away
    stall,       // stops reading once media comes, then closes with data unread
    half_close,  // stops sending when it leaves, and reads on until the server closes
    give_up,     // leaves halfway through the handshake
};

// Players that join and leave all along, as many at once as the peak: a seeded draw
// decides each one's way and how long it stays. A player's stay starts when media
// reaches it, so that every one of them is a player served, not a connection; only
// those that give up leave before.
class ChurningPlayers {
public:
    struct Tally {
        std::size_t joined = 0;
        std::size_t served = 0;    // players that received media
        std::size_t unserved = 0;  // players that received none within the serve limit
        std::size_t cut = 0;       // players the server closed before they left
        std::size_t unended = 0;   // half-closed players the server did not close in time
    };

    ChurningPlayers(int port, std::size_t peak, unsigned seed) : _port(port), _peak(peak), _random(seed) {
        _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~ChurningPlayers() {
        for (auto& p : _players)
            if (p.fd >= 0)
                ::close(p.fd);
        ::close(_epoll);
    }
    ChurningPlayers(ChurningPlayers const&) = delete;
    ChurningPlayers& operator=(ChurningPlayers const&) = delete;

    // Keeps the peak of players for the length of time, each replaced as it leaves, then
    // lets every one leave its own way; false as soon as alive() is false.
    bool run(Clock::duration length, std::function<bool()> const& alive) {
        auto const until = Clock::now() + length;
        while (Clock::now() < until) {
            while (active() < _peak)
                join();
            if (!turn() || !alive())
                return false;
        }
        for (std::size_t i = 0; i < _players.size(); ++i)
            if (_players[i].fd >= 0 && !_players[i].leaving)
                leave(i);
        return wait_for([&] { return active() == 0 || !turn() || !alive(); }, 20s) && active() == 0 && alive();
    }

    Tally const& tally() const { return _tally; }

private:
    struct Player {
        int fd = -1;
        Way way = Way::watch;
        Clock::duration stay{};
        Clock::time_point leave_at;
        std::uint64_t received = 0;
        bool connected = false;
        bool served = false;
        bool leaving = false;  // a half-closed player waiting for the server's end
    };

    // Handshake, command answers, metadata and sequence headers come to about 4 KiB;
    // beyond this, media has come.
    static constexpr std::uint64_t media_bytes = 8192;
    // A player given nothing for this long counts as unserved and leaves.
    static constexpr auto serve_limit = 15s;
    static constexpr auto end_limit = 10s;

    std::size_t active() const {
        std::size_t n = 0;
        for (auto const& p : _players)
            n += p.fd >= 0;
        return n;
    }

    Way draw_way() {
        int const n = std::uniform_int_distribution<int>(0, 99)(_random);
        return n < 40 ? Way::watch : n < 60 ? Way::drop : n < 75 ? Way::stall : n < 90 ? Way::half_close : Way::give_up;
    }

    // Most stay a few seconds; one in ten that got past the handshake stays a while.
    Clock::duration draw_stay(Way way) {
        bool const long_stay = std::uniform_int_distribution<int>(0, 9)(_random) == 0 && way != Way::give_up;
        int const ms = long_stay ? std::uniform_int_distribution<int>(5000, 15000)(_random)
                                 : std::uniform_int_distribution<int>(200, 3000)(_random);
        return std::chrono::milliseconds(ms);
    }

    void join() {
        std::size_t slot = 0;
        while (slot < _players.size() && _players[slot].fd >= 0)
            ++slot;
        if (slot == _players.size())
            _players.emplace_back();
        Player& p = _players[slot];
        p = Player{};
        p.way = draw_way();
        p.stay = draw_stay(p.way);
        p.leave_at = Clock::now() + (p.way == Way::give_up ? p.stay : serve_limit);
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        watch_for(slot, EPOLLOUT, EPOLL_CTL_ADD);
        ++_tally.joined;
    }

    void watch_for(std::size_t slot, std::uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = slot;
        ::epoll_ctl(_epoll, op, _players[slot].fd, &ev);
    }

    // One round of events and departures; false when a player could not be played.
    bool turn() {
        epoll_event events[256];
        int const n = ::epoll_wait(_epoll, events, 256, 10);
        for (int e = 0; e < n; ++e) {
            auto const slot = events[e].data.u64;
            if (_players[slot].fd < 0)
                continue;
            if (!_players[slot].connected) {
                if (!send_request(slot))
                    return false;
            } else {
                read(slot);
            }
        }
        auto const now = Clock::now();
        for (std::size_t i = 0; i < _players.size(); ++i) {
            Player const& p = _players[i];
            if (p.fd < 0 || p.leave_at > now)
                continue;
            if (p.way != Way::give_up && !p.served) {
                ++_tally.unserved;
                close_player(i);
            } else {
                leave(i);
            }
        }
        return true;
    }

    bool send_request(std::size_t slot) {
        Player& p = _players[slot];
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ADD_FAILURE() << "a player could not connect: " << std::strerror(err);
            return false;
        }
        p.connected = true;
        auto const request = play_request();
        // Halfway through the second handshake packet.
        std::size_t const size = p.way == Way::give_up ? 2300 : request.size();
        if (::send(p.fd, request.data(), size, MSG_NOSIGNAL) != ssize_t(size)) {
            ADD_FAILURE() << "a player's request did not fit its socket";
            return false;
        }
        watch_for(slot, EPOLLIN, EPOLL_CTL_MOD);
        return true;
    }

    void read(std::size_t slot) {
        Player& p = _players[slot];
        char buf[65536];
        for (;;) {
            ssize_t const got = ::recv(p.fd, buf, sizeof buf, 0);
            if (got > 0) {
                p.received += std::uint64_t(got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            // The server's end: the one a half-closed player waits for, else a cut.
            _tally.cut += !p.leaving;
            close_player(slot);
            return;
        }
        if (!p.served && p.way != Way::give_up && p.received >= media_bytes) {
            p.served = true;
            ++_tally.served;
            p.leave_at = Clock::now() + p.stay;
            if (p.way == Way::stall)
                ::epoll_ctl(_epoll, EPOLL_CTL_DEL, p.fd, nullptr);
        }
    }

    void leave(std::size_t slot) {
        Player& p = _players[slot];
        if (!p.connected)
            return close_player(slot);
        if (p.way == Way::half_close) {
            if (p.leaving) {
                ++_tally.unended;
                return close_player(slot);
            }
            ::shutdown(p.fd, SHUT_WR);
            p.leaving = true;
            p.leave_at = Clock::now() + end_limit;
            return;
        }
        if (p.way == Way::drop) {
            linger const reset{1, 0};
            ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close_player(slot);
    }

    void close_player(std::size_t slot) {
        ::close(_players[slot].fd);
        _players[slot].fd = -1;
    }

    int const _port;
    std::size_t const _peak;
    std::mt19937 _random;
    int _epoll = -1;
    std::vector<Player> _players;
    Tally _tally;
};

// The connections on the port that the engine holds or has yet to take from its queue.
std::size_t engine_connections(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    std::size_t n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // Established, or closed by the player only: not yet closed by the engine.
        bool const unclosed = state == "01" || state == "08";
        n += from == local && state != "0A" && (inode != "0" || unclosed);
    }
    return n;
}

// What the engine holds once no player is connected.
struct Footprint {
    long rss_kib = 0;
    std::size_t descriptors = 0;
};

std::ostream& operator<<(std::ostream& os, Footprint const& f) {
    return os << f.rss_kib << " KiB resident, " << f.descriptors << " descriptors";
}

Footprint footprint(pid_t pid) {
    return {process_kib(pid, "VmRSS"), open_descriptors(pid)};
}

// The length of the churn: RTMP_CHURN_SECONDS, one minute by default.
Clock::duration churn_length() {
    char const* seconds = std::getenv("RTMP_CHURN_SECONDS");
    return std::chrono::seconds(seconds ? std::atoi(seconds) : 60);
}

// Two hundred players at a time join and leave for a minute (five in the full run): the
// engine ends with the descriptors it had before and no more than a tenth more memory.
// The footprint before is taken after a first wave of players has come and gone, when
// the allocator has the pools that a peak of players needs. That wave is shorter than a
// player's idle limit, so memory held for closed players until their timers are due
// shows as growth. In the checked build freed memory waits in the address checker's
// quarantine, so only descriptors are compared there.
TEST(RtmpJobCrowd, PlayersComingAndGoingLeaveNothingBehind) {
    constexpr std::size_t peak = 200;
    raise_file_limit();
    RtmpJob r("   max_per_address 1000\n");
    ASSERT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    auto const alive = [&] { return r.job.running(); };
    auto const settled = [&] {
        return wait_for([&] { return !alive() || engine_connections(r.port) == 0; }) && alive();
    };
    ASSERT_TRUE(settled()) << r.job.err();
    auto const idle = footprint(r.job.pid());

    ChurningPlayers first_wave(r.port, peak, 1);
    ASSERT_TRUE(first_wave.run(10s, alive)) << r.job.status().value_or(-1) << r.job.err();
    ASSERT_TRUE(settled()) << engine_connections(r.port) << " connections left " << r.job.err();
    auto const before = footprint(r.job.pid());

    ChurningPlayers churn(r.port, peak, 2);
    ASSERT_TRUE(churn.run(churn_length(), alive)) << r.job.status().value_or(-1) << r.job.err();
    ASSERT_TRUE(settled()) << engine_connections(r.port) << " connections left " << r.job.err();
    auto const& tally = churn.tally();
    EXPECT_EQ(tally.unserved, 0u) << "of " << tally.served << " served";
    EXPECT_EQ(tally.cut, 0u);
    EXPECT_EQ(tally.unended, 0u);

    Footprint after;
    bool const back = wait_for([&] {
        after = footprint(r.job.pid());
        return !alive() || (after.descriptors == before.descriptors &&
                            (checked_build || after.rss_kib * 10 <= before.rss_kib * 11));
    });
    EXPECT_TRUE(back && alive()) << "before: " << before << "; after: " << after << "\n" << r.job.err();
    std::cout << "churn: " << tally.joined << " players joined, " << tally.served << " served; idle: " << idle
              << "; before: " << before << "; after: " << after << "\n";
}

// Two thousand players connected, each served: a SIGTERM ends the job within 3 s. The
// checked engine's event loop is all but saturated by as many players, and on a loaded
// machine it cannot serve them all in time; a quarter of them takes the same path.
TEST(RtmpJobCrowd, SigtermEndsTheJobOfTwoThousandPlayers) {
    constexpr std::size_t players = checked_build ? 500 : 2000;
    raise_file_limit();
    RtmpJob r("   max_connections 2100\n   max_per_address 2100\n");
    SilentPlayers crowd(r.port, players);
    EXPECT_TRUE(wait_for([&] { return crowd.served(20000) == players || !r.job.running(); }))
        << crowd.served(20000) << r.job.err();
    auto const signalled = Clock::now();
    r.job.signal(SIGTERM);
    auto const status = r.job.wait(time_bound(3s) + 1s);
    auto const took = std::chrono::duration<double>(Clock::now() - signalled).count();
    ASSERT_TRUE(status) << "the job still runs " << took << " s after SIGTERM";
    EXPECT_EQ(*status, 0) << r.job.err();
    std::cout << "SIGTERM with " << players << " players: " << took << " s\n";
}

}  // namespace
}  // namespace job_test
