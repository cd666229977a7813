// Whole jobs watched over the monitor: the stream-health reports and the scene detector.

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

std::string watched_job(TempDir const& dir) {
    return "stream {\n main {\n  src { class Demuxer\n realtime true\n uri \"" + (dir / "in.ts").string() +
           "\" }\n  dec { class VDecoder }\n  scenes { class SceneDetector\n options { width 16\n height 16 } }\n "
           "}\n}\n";
}

TEST(AnalysisJob, ReportsOfARunningJobAndTheLatestSnapshot) {
    TempDir dir;
    make_media(dir, "in.ts", "-f lavfi -i testsrc2=size=32x32:rate=5:duration=6 -c:v mpeg2video -f mpegts");
    MonitoredJob job(dir, watched_job(dir));
    Answer info;
    ASSERT_TRUE(job.job().until([&] {
        info = job.fetch("module/Analyzer/dumpInfo");
        return info.body.find("\"status\": \"running\"") != std::string::npos &&
               info.body.find("\"bitrate\"") != std::string::npos;
    })) << info.body
        << job.job().err();
    EXPECT_EQ(info.header("Content-Type"), "text/javascript");
    EXPECT_NE(info.body.find("\"videostreams\": ["), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("\"size\": {\n"), std::string::npos) << info.body;

    auto const table = job.fetch("module/Analyzer/shortInfo");
    EXPECT_EQ(table.status, 200);
    EXPECT_NE(table.body.find(": tb 1/90000, pts: "), std::string::npos) << table.body;

    Answer pic;
    ASSERT_TRUE(job.job().until([&] {
        pic = job.fetch("module/scenes/pic");
        return pic.body.size() > 2;
    })) << job.job().err();
    EXPECT_EQ(pic.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(pic.body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(job.fetch("module/scenes/status").body, "ok");
    EXPECT_EQ(job.fetch("module/Analyzer/dumpInfo", {"-I"}).status, 404);
    job.job().signal(SIGTERM);
    job.job().wait();
}

TEST(AnalysisJob, AStoppedInputIsReportedFreezed) {
    TempDir dir;
    make_media(dir, "in.ts", "-f lavfi -i testsrc2=size=32x32:rate=5:duration=1 -c:v mpeg2video -f mpegts");
    MonitoredJob job(dir, "Analyzer { update_frequency 300 }\n" + watched_job(dir));
    Answer info;
    EXPECT_TRUE(job.job().until([&] {
        info = job.fetch("module/Analyzer/dumpInfo");
        return info.body.find("\"status\": \"freezed\"") != std::string::npos;
    })) << info.body
        << job.job().err();
    EXPECT_NE(info.body.find("\"freezeTime\""), std::string::npos) << info.body;
    job.job().signal(SIGTERM);
    job.job().wait();
}

}  // namespace
