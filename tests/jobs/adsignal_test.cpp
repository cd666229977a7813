// Whole jobs of the ad-signalling modules: marks pushed to a running job over its
// monitor, the SCTE-35 streams the generators announce, and configurations refused.
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "job_helpers.hpp"

using namespace job_test;

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The synthetic source's sound gives the schedule filter its time reference; its marks
// pass a splice_insert cue filter and the periodic generator. The source's SCTE-104
// stream goes to the translator alone.
constexpr char marks_job[] = R"(
stream {
    main {
        source {
            class FakeSDI
            channel_name demo
            width 32
            height 16
            tb_den 90000
        }
        "@marks|scte104" ""
        L {
            class Logger
            tag seen
        }
    }
    marks {
        resample {
            class AudioResampler
            options {
                samplerate 48000
                sampleformat fltp
                layout stereo
            }
        }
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
    }
    scte104 {
        FilterStream#data
        inject { class SCTEInject }
    }
}
)";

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
    int64_t const at = now_ms() + 5000;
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

}  // namespace
