// Whole jobs of the ad-signalling modules: marks pushed to a running job over its
// monitor, the SCTE-35 streams the generators announce, and configurations refused.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tessaline/key_server.hpp"
#include "job_helpers.hpp"
#include "live_ladder.hpp"

using namespace job_test;
using key_server_test::http_answer;
using key_server_test::KeyServer;
using json = nlohmann::json;

namespace {

// A job whose synthetic source feeds its sound, resampled, to the block "timing" (the
// TimeSync there gives a schedule filter its time reference) and its SCTE-104 stream to
// the translator alone; the modules of main_rest follow both.
std::string sdi_job(std::string const& timing_rest, std::string const& main_rest) {
    return R"(
stream {
    main {
)" + fakesdi_source(32, 16) +
           R"(
        "@timing|scte104" ""
)" + main_rest +
           R"(
    }
    timing {
)" + aac_resampler() +
           timing_rest +
           R"(
    }
    scte104 {
        FilterStream#data
        inject { class SCTEInject }
    }
}
)";
}

// Marks pushed to the schedule filter pass a splice_insert cue filter and the periodic
// generator.
std::string const marks_job = sdi_job(R"(
        sched {
            class ScteScheduled
            channel demo
            milliseconds
        }
        only {
            class CueFilter
            allow Splice_Insert
        }
        generator {
            class SCTEInsert
            channel demo
            duration 30
        }
)",
                                      R"(
        L {
            class Logger
            tag seen
        }
)");

std::string insert_body(std::string const& channel, int64_t wall_ms) {
    return R"({"channel": ")" + channel + R"(", "Name": 77, "pts_time": )" + std::to_string(wall_ms) +
           R"(, "params": {"splice_insert": {"out_of_network_indicator": true, "break_duration": 30000}}})";
}

TEST(AdSignalJob, PushedMarksReachTheEndOfTheJob) {
    TempDir dir;
    MonitoredJob m(dir, marks_job, {"--log", "pblog=DEBUG"});
    ASSERT_TRUE(m.job().logged("seen:TimeSync")) << m.job().err();
    EXPECT_TRUE(m.job().logged("name=\"generator\" codec=\"scte_35\""));
    EXPECT_TRUE(m.job().logged("name=\"inject\" codec=\"scte_35\""));

    auto post = [&](std::string const& body) {
        return m.fetch("module/sched/insert", {"-X", "POST", "--data-binary", body}).status;
    };
    int64_t const at = wall_clock() + 5000;
    EXPECT_EQ(post(insert_body("demo", at)), 200);
    ASSERT_TRUE(m.job().logged("seen:cue(")) << m.job().err();
    EXPECT_EQ(post(insert_body("demo", at)), 409);
    EXPECT_EQ(post(insert_body("other", at + 1000)), 400);
    EXPECT_EQ(post("{"), 400);
    EXPECT_EQ(m.fetch("module/sched/insert").status, 404);
    EXPECT_EQ(count(m.job().err(), "seen:cue("), 1u);

    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
}

// The periodic generator and the synthetic source's SCTE-104 request both come a minute
// after the start; the translated request and the generator's splice-out reach the
// schedule filter as SCTE-35 packets, are reported to the server and become marks.
std::string minute_job(std::string const& uri) {
    return sdi_job("", R"(
        generator {
            class SCTEInsert
            channel demo
        }
        G {
            class Logger
            tag gen
        }
        sched {
            class ScteScheduled
            channel demo
            milliseconds
            uri ")" + uri + R"("
        }
        L {
            class Logger
            tag seen
        }
)");
}

// The dts of the first packet a Logger tagged tag saw on the stream named name.
std::optional<int64_t> first_packet_dts(std::string const& log, std::string const& tag, std::string const& name) {
    std::regex const line(tag + R"(:packet\(dts=(-?[0-9]+)\[.* name=")" + name + R"(")");
    std::smatch m;
    if (!std::regex_search(log, m, line))
        return std::nullopt;
    return std::stoll(m[1]);
}

TEST(AdSignalJob, SplicesOfTheFirstMinuteBecomeScheduledMarks) {
    std::atomic<int> answered{0};
    KeyServer server([&](std::string const&, std::string const& body) {
        json mark = {{"code", 200},
                     {"Name", 100 + answered++},
                     {"pts_time", json::parse(body).at("pts_time")},
                     {"params", {{"splice_insert", {{"out_of_network_indicator", true}}}}}};
        return http_answer(200, mark.dump());
    });
    TempDir dir;
    auto const started = Clock::now();
    Tessaline job(dir, minute_job("http://" + server.address() + "/marks"),
                  {"--log", "pblog=DEBUG", "--log", "scte_insert=NOTICE"});
    ASSERT_TRUE(job.logged(R"(name="generator" codec="scte_35")")) << job.err();
    auto const announced = Clock::now();

    std::optional<int64_t> dts;
    ASSERT_TRUE(job.until([&] { return (dts = first_packet_dts(job.err(), "gen", "generator")).has_value(); }, 90s))
        << job.err();
    EXPECT_GE(Clock::now() - announced, 59s);
    // Its own time is a minute after the start (90 kHz), its splice 30 s later. The live
    // source's time never runs ahead of the clock, however long the job took to start.
    EXPECT_GE(*dts, 60 * 90000);
    auto const ran_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    EXPECT_LT(*dts, (ran_s + 5) * 90000);
    EXPECT_TRUE(job.logged("pts: " + std::to_string(*dts) + ", scte pts: " + std::to_string(*dts + 30 * 90000)))
        << job.err();
    EXPECT_TRUE(first_packet_dts(job.err(), "gen", "inject")) << job.err();

    ASSERT_TRUE(job.until([&] { return count(job.err(), "seen:cue(") >= 2; })) << job.err();
    auto const bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    for (auto const& body : bodies) {
        auto const request = json::parse(body);
        EXPECT_EQ(request.at("type"), "Splice_Insert");
        EXPECT_EQ(request.at("trigger"), "scte-35");
        EXPECT_EQ(request.at("channel"), "demo");
        EXPECT_EQ(request.at("OutOfNetwork"), true);
        // Both sections were made from the splice-out template.
        EXPECT_EQ(request.at("params").at("splice_insert"), (json{{"out_of_network_indicator", true},
                                                                  {"unique_program_id", 1},
                                                                  {"avail_num", 16},
                                                                  {"avails_expected", 255}}));
    }
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
}

TEST(AdSignalJob, FactoriesRefuseWhatCannotRun) {
    struct Case {
        char const* module;
        char const* error;
    };
    for (auto const& c : {Case{"f { class CueFilter\n allow bogus }", "unknown cue type bogus"},
                          Case{"g { class SCTEInsert }", "key \"channel\" is missing"},
                          Case{"g { class SCTEInsert\n channel demo\n duration 65536 }", "key \"duration\""},
                          Case{"s { class ScteScheduled\n milliseconds yes }", "key \"milliseconds\""}}) {
        TempDir dir;
        Tessaline job(dir, std::string("stream { main { ") + c.module + "\n out { class Logger } } }");
        EXPECT_EQ(job.wait(), 1) << c.module << job.err();
        EXPECT_NE(job.err().find(c.error), std::string::npos) << job.err();
    }
}

// SCTEInject wired on the whole flow, as a user may: every picture and sound packet is
// refused, told once a second with the count.
TEST(AdSignalJob, SCTEInjectOnTheWholeFlowTellsWhatItRefusesOnceASecond) {
    TempDir dir;
    auto const started = Clock::now();
    Tessaline job(
        dir, "stream {\n    main {\n" + fakesdi_source(32, 16) + "        inject { class SCTEInject }\n    }\n}\n");
    std::string const refused = "Unsupported Operation Message";
    static std::regex const counted(R"( \(([0-9]+) times in the last second\)$)");
    auto told = [&] {
        int n = 0;
        for (auto const& line : lines_with(job.err(), refused)) {
            std::smatch m;
            n += std::regex_search(line, m, counted) ? std::stoi(m[1]) : 1;
        }
        return n;
    };
    // A few seconds of pictures and sound, each packet refused.
    ASSERT_TRUE(job.until([&] { return told() >= 100; }, time_bound(60s))) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_LE(static_cast<double>(lines_with(job.err(), refused).size()), seconds + 2) << job.err();
}

}  // namespace
