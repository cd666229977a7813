// A live job with every HTTP server of the engine (the HLS server, the MPEG-TS server,
// the DASH file server and the graph monitor), met by raw-socket clients: long pipelines
// on one connection, and crowds connecting at once from many addresses.

#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

#include "live_ladder.hpp"
#include "raw_http_helpers.hpp"

using namespace job_test;

namespace {

// The live job and the ports of its four servers. A port taken by someone else between
// choosing and binding ends the job at its start; it is started again on fresh ports.
class LiveDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "dash");
        write_file(dir / "dash/live.mpd", "<?xml version=\"1.0\"?><MPD type=\"dynamic\"/>\n");
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (int* port : {&hls, &ts, &dash, &monitor})
                *port = unused_port();
            job.emplace(dir, config(), std::vector<std::string>{"--monitor", "127.0.0.1:" + std::to_string(monitor)},
                        "job-" + std::to_string(attempt));
            bool const ready = wait_for(
                [&] {
                    return !job->running() || (answers(hls, "/channel/demo/hd.m3u8") && answers(ts, "/stream") &&
                                               answers(dash, "/live.mpd") && answers(monitor, "/module/hls/channel"));
                },
                60s);
            if (job->running()) {
                ASSERT_TRUE(ready) << "the servers do not answer\n" << job->err();
                return;
            }
            ASSERT_NE(job->err().find("Address already in use"), std::string::npos) << job->err();
            job.reset();
        }
        FAIL() << "no free ports";
    }

    // One request on a fresh connection, answered 200.
    bool answers(int port, std::string const& path) const {
        auto const got = crowd(port, {"127.0.0.1"}, 1, request(path), 5s);
        return got[0].answer && got[0].answer->status == 200;
    }

    static std::string request(std::string const& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

    // Stops a wait at once when the job has ended.
    std::function<bool()> job_ended() {
        return [this] { return !job->running(); };
    }

    std::string config() const {
        return R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
               hls_segments("hd", 1) + R"(
        "@save|ts|dash" ""
    }
)" + ladder_blocks({.bitrate = 300000}) +
               R"(
    save {
        files {
            class FileHlsSaver
            docroot )" +
               (dir / "hls").string() + R"(
        }
        hls {
            class HlsServer
            ip 127.0.0.1:)" +
               std::to_string(hls) + R"(
        }
    }
    ts {
        mpegts {
            class MpegTsServer
            addr 127.0.0.1:)" +
               std::to_string(ts) + R"(
        }
    }
    dash {
        dashserver {
            class DashServer
            rootdir )" +
               (dir / "dash").string() + R"(
            ip 127.0.0.1:)" +
               std::to_string(dash) + R"(
        }
    }
}
)";
    }

    TempDir dir;
    int hls = 0;
    int ts = 0;
    int dash = 0;
    int monitor = 0;
    std::optional<Tessaline> job;
};

// What tells the answers to two requests apart.
std::string fingerprint(RawAnswer const& a) {
    return std::to_string(a.status) + " " + a.header("Content-Type").value_or("-");
}

}  // namespace

// One write holding a thousand requests to one server gets every answer, in order, while
// a fresh client of each server is answered at once; SIGTERM then ends the job in time.
TEST_F(LiveDelivery, PipelinesToEveryServerAreAnsweredInOrderWhileOthersAreServed) {
    struct Server {
        char const* name;
        int port;
        std::string first;   // the odd requests' path
        std::string second;  // the even requests' path
    } const servers[] = {
        {"hls", hls, "/channel", "/channel/demo/hd.m3u8"},
        {"mpegts", ts, "/stream", "/nothing"},
        {"dash", dash, "/live.mpd", "/gone.m4s"},
        {"monitor", monitor, "/module/hls/channel", "/module/hls/channel/demo/hd.m3u8"},
    };
    constexpr size_t pipelined = 1000;
    Clock::duration slowest{};
    for (auto const& s : servers) {
        SCOPED_TRACE(s.name);
        std::string const expected[] = {
            fingerprint(*crowd(s.port, {"127.0.0.1"}, 1, request(s.first), 5s)[0].answer),
            fingerprint(*crowd(s.port, {"127.0.0.1"}, 1, request(s.second), 5s)[0].answer),
        };
        ASSERT_NE(expected[0], expected[1]);
        std::string requests;
        for (size_t i = 0; i < pipelined; ++i)
            requests += request(i % 2 == 0 ? s.first : s.second);
        RawClient client(s.port);
        ASSERT_TRUE(client.send(requests));
        // Others are served while the pipeline's answers wait to be read.
        for (auto const& other : servers) {
            auto const probe = crowd(other.port, {"127.0.0.1"}, 1, request(other.first), 10s)[0];
            ASSERT_TRUE(probe.answer) << other.name << " did not answer\n" << job->err();
            slowest = std::max(slowest, probe.answered_after);
        }
        auto const got = client.answers(pipelined, job_ended());
        ASSERT_EQ(got.size(), pipelined) << job->err();
        for (size_t i = 0; i < pipelined; ++i)
            ASSERT_EQ(fingerprint(got[i]), expected[i % 2]) << "answer " << i;
    }
    std::cout << "slowest other client: " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " ms\n";
    EXPECT_LT(slowest, time_bound(1s));

    job->signal(SIGTERM);
    auto const sent = Clock::now();
    EXPECT_EQ(job->wait(), 0) << job->err();
    auto const stopping = Clock::now() - sent;
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count()
              << " ms after SIGTERM\n";
    EXPECT_LT(stopping, time_bound(3s)) << job->err();
}

// Four hundred players connecting at once from twenty addresses, each with a request,
// are all answered by every server, and none of their connections had to be tried again:
// a connection beyond the listen backlog waits for the handshake's retry, a second and
// more.
TEST_F(LiveDelivery, CrowdsConnectingAtOnceAreAllAnsweredWithoutRetries) {
    std::vector<std::string> sources;
    for (int i = 2; i <= 21; ++i)
        sources.push_back("127.0.0." + std::to_string(i));
    struct Server {
        char const* name;
        int port;
        std::string path;
    } const servers[] = {
        {"hls", hls, "/channel"},
        {"mpegts", ts, "/stream"},
        {"dash", dash, "/live.mpd"},
        {"monitor", monitor, "/module/hls/channel"},
    };
    constexpr size_t players = 400;
    for (auto const& s : servers) {
        SCOPED_TRACE(s.name);
        auto const got = crowd(s.port, sources, players, request(s.path), time_bound(30s));
        size_t answered = 0;
        uint32_t retransmitted = 0;
        Clock::duration last{};
        for (auto const& member : got) {
            answered += member.answer && member.answer->status == 200 ? 1 : 0;
            retransmitted += member.retransmitted;
            last = std::max(last, member.answered_after);
        }
        std::cout << s.name << ": " << answered << " of " << players << " answered, the last after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(last).count() << " ms, " << retransmitted
                  << " segments sent again\n";
        EXPECT_EQ(answered, players) << job->err();
        EXPECT_EQ(retransmitted, 0u);
        ASSERT_TRUE(job->running()) << job->err();
    }
}
