// The answers of a running job's module commands as the reference gives them: a plain
// success says "OK", a refusal says why in its body, and what is asked for without its
// argument changes nothing and is no refusal.
#include <signal.h>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"
#include "working_dir.hpp"

using namespace job_test;

namespace {

// One command and its answer; a body ending in "..." is compared up to it.
struct Case {
    std::string path;
    std::string post;  // a POST body; a GET without one
    int status;
    std::string body;
};

void expect_answers(MonitoredJob const& m, std::vector<Case> const& cases) {
    for (auto const& c : cases) {
        auto const a = c.post.empty() ? m.fetch(c.path) : m.fetch(c.path, {"-X", "POST", "--data-binary", c.post});
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.post;
        if (c.body.ends_with("...")) {
            EXPECT_TRUE(a.body.starts_with(c.body.substr(0, c.body.size() - 3))) << c.path << " " << c.post << "\n"
                                                                                 << a.body;
        } else {
            EXPECT_EQ(a.body, c.body) << c.path << " " << c.post;
        }
        if (!a.body.empty()) {
            EXPECT_EQ(a.header("Content-Type"), "text/plain") << c.path << " " << c.post;
        }
    }
}

std::string mark(std::string const& fields) {
    return R"({"channel": "demo", "Name": 5, )" + fields + "}";
}

}  // namespace

// A picture overlay and a blackout without "plug_dir", one overlay with it, a schedule
// client in its side branch and an automatic gain whose calibration outlasts the test.
TEST(CommandAnswersJob, SuccessesSayOkAndRefusalsSayWhy) {
    TempDir dir;
    WorkingDir cwd(dir);
    fs::create_directory(dir / "plugs");
    auto const plugs = fs::canonical(dir / "plugs").string();
    MonitoredJob m(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                            R"(
        "@programme|marks" ""
        logo { class PNGOverlay }
        framed { class PNGOverlay
            plug_dir )" + plugs +
                            R"( }
        blackout { class CueBlackout }
        gain { class AudioGain
            options { step 1000000 } }
        L { class Logger }
    }
    programme ""
    marks {
        timing { class AudioResampler
            options { samplerate 48000 } }
        sched { class ScteScheduled
            channel demo
            milliseconds }
    }
}
)");
    std::string const at = std::to_string(wall_clock() + 5000);
    std::string const good =
        mark(R"("pts_time": )" + at + R"(, "params": {"splice_insert": {"out_of_network_indicator": true}})");
    // Marks are taken once the channel's clock is known.
    ASSERT_TRUE(m.job().until([&] {
        return m.fetch("module/sched/insert", {"-X", "POST", "--data-binary", good}).status == 200;
    })) << m.job().err();
    std::string const no_dir = "no \"plug_dir\" is configured: this module opens no file by command\n";
    expect_answers(
        m, {
               // Without "uri" nothing changes, whether or not a directory is configured.
               {"module/logo/png", "", 200, "OK\n"},
               {"module/framed/png", "", 200, "OK\n"},
               {"module/blackout/new_plug", "", 200, "OK\n"},
               {"module/logo/png?uri=logo.png", "", 403, no_dir},
               {"module/blackout/new_plug?uri=plug.ts", "", 403, no_dir},
               {"module/framed/png?uri=../logo.png", "", 403,
                "\"../logo.png\" is no file below the \"plug_dir\" " + plugs +
                    " (a URL, \"..\" and links leading out of it are refused)\n"},
               {"module/blackout/on", "", 200, "OK\n"},
               {"module/blackout/default", "", 200, "OK\n"},
               {"module/sched/insert", good, 409,
                "the same mark as the last one sent (splice_event_id 5, out_of_network_indicator true)\n"},
               {"module/sched/insert", "{", 400, "the body is no JSON: ..."},
               {"module/sched/insert", "[]", 400, "the body is no JSON object\n"},
               {"module/sched/insert", R"({"channel": "news"})", 400,
                "\"channel\" \"news\" is not this module's channel, \"demo\"\n"},
               {"module/sched/insert", mark(R"("pts_time": )" + at), 400,
                "no \"params\": {\"splice_insert\": {...}} in the body\n"},
               {"module/sched/insert", mark(R"("params": {"splice_insert": {"out_of_network_indicator": true}})"), 400,
                "no \"pts_time\" in the body\n"},
               {"module/sched/insert",
                mark(R"("pts_time": "soon", "params": {"splice_insert": {"out_of_network_indicator": true}})"), 400,
                "incorrect insert request: \"pts_time\" is not a number of its kind: \"soon\"\n"},
           });
    // The gain in its calibration: the sound passes as it came, and the status says so.
    Answer gain;
    ASSERT_TRUE(m.job().until([&] { return !(gain = m.fetch("module/gain/status")).body.empty(); })) << m.job().err();
    EXPECT_TRUE(gain.body.starts_with("gain=1.000000 max_value=")) << gain.body;
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}
