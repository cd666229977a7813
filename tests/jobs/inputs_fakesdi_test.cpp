/*
 * Runs a synthetic SDI source as a whole job and checks it through the messages in its log, the
 * answers to its HTTP clock commands, and a media dump read back once the job has ended. The clock
 * is moved only after 30 video packets were seen, so the dump still begins with the source's own
 * first timestamps.
 */
#include <signal.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

TEST(InputsJob, FakeSdiProducesItsStreamsAndAnswersItsClockCommands) {
    TempDir dir;
    auto const dump = dir / "sdi.pb";
    MonitoredJob m(dir, watched("class FakeSDI\nwidth 32\nheight 16\ntb_den 90000\nnum_a_tracks 2", dumped_to(dump)),
                   watch_options);
    ASSERT_TRUE(m.job().logged("name=\"subtitle\"")) << m.job().err();
    ASSERT_TRUE(m.job().until([&] { return dts_of(seen(m.job().err()), "video").size() >= 30; }));

    auto names = stream_names(seen(m.job().err()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"audio#0", "audio#1", "data", "subtitle", "video"}));

    auto clock = m.fetch("module/in/get_ts");
    EXPECT_EQ(clock.status, 200);
    EXPECT_EQ(clock.header("Content-Type"), "text/plain");
    EXPECT_EQ(clock.body.rfind("video:    ", 0), 0u) << clock.body;
    EXPECT_NE(clock.body.find("\ntimebase: 1/90000"), std::string::npos) << clock.body;
    EXPECT_EQ(m.fetch("module/in/set_ts?v=900000000&a=900000000").status, 200);
    // Packets stamped before the command can still be the last ones in the log when it returns, so
    // the jump is waited for.
    EXPECT_TRUE(m.job().until([&] {
        auto const v = dts_of(seen(m.job().err()), "video");
        return !v.empty() && v.back() >= 900000000;
    }));
    EXPECT_EQ(m.fetch("module/in/set_ts?v=-1").status, 400);
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);

    auto const recorded = capview(dir, dump);
    auto const video = dts_of(recorded, "video");
    ASSERT_GE(video.size(), 30u);
    // 3600 ticks of 1/90000 s are 40 ms a picture: 0, 3600, 7200.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(video[i], static_cast<int64_t>(3600 * i));
    EXPECT_EQ(dts_of(recorded, "subtitle").front(), 0);
    EXPECT_GE(dts_of(recorded, "audio#1").size(), 25u);
}
