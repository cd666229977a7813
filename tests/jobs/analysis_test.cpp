// Whole jobs watched over the monitor: the stream-health reports and the scene detector.

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

// Runs whole jobs built from one configuration, a realtime Demuxer feeding a VDecoder and then a
// SceneDetector, and checks what they report over the monitor. The module names src, dec and
// scenes chosen here come back in the monitor's paths and in the report's entries, so the tests
// depend on them. Each test makes its media, starts the job, and polls a report or the log until
// the awaited state shows, because nothing is reported the moment a job starts.
std::string watched_job(std::string const& uri) {
    return "stream {\n main {\n  src { class Demuxer\n realtime true\n uri \"" + uri +
           "\" }\n  dec { class VDecoder }\n  scenes { class SceneDetector\n options { width 16\n height 16 } }\n "
           "}\n}\n";
}

std::string watched_job(TempDir const& dir) {
    return watched_job((dir / "in.ts").string());
}

TEST(AnalysisJob, ReportsOfARunningJobAndTheLatestSnapshot) {
    TempDir dir;
    make_media(dir, "in.ts", "-f lavfi -i testsrc2=size=32x32:rate=5:duration=6 -c:v mpeg2video -f mpegts");
    MonitoredJob job(dir, watched_job(dir));
    Answer info;
    // Both marks must stand in one answer. The last answer stays in info, so the checks below read
    // the same snapshot that ended the wait.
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
        // More than two bytes means a picture has arrived, and keeps the comparison with the
        // two-byte JPEG start marker below meaningful.
        return pic.body.size() > 2;
    })) << job.job().err();
    EXPECT_EQ(pic.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(pic.body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(job.fetch("module/scenes/status").body, "ok");
    // With -I the request is a HEAD, refused although a GET of the same path was answered above.
    EXPECT_EQ(job.fetch("module/Analyzer/dumpInfo", {"-I"}).status, 404);
    job.job().signal(SIGTERM);
    job.job().wait();
}

// A live input whose sender stops: its channel, its stream and the decoder's are reported
// freezed.
TEST(AnalysisJob, AStoppedInputIsReportedFreezed) {
    TempDir dir;
    make_media(dir, "in.ts",
               "-f lavfi -i testsrc2=size=160x90:rate=25 -t 3 -c:v libx264 -preset ultrafast -g 25 -bf 0 -f mpegts");
    int const port = tessaline_test::free_udp_port();
    MonitoredJob job(dir,
                     "Analyzer { update_frequency 300 }\n" + watched_job("udp://127.0.0.1:" + std::to_string(port)));
    // Bound, on whichever local address: the port, then no remote address.
    char local[32];
    // The kernel prints ports there as four upper-case hex digits: port 5000 becomes ":1388
    // 00000000:0000 ".
    std::snprintf(local, sizeof local, ":%04X 00000000:0000 ", port);
    // Datagrams sent before the socket is bound would be lost, so the sender starts only after
    // this wait.
    ASSERT_TRUE(job.job().until([&] { return read_file("/proc/net/udp").find(local) != std::string::npos; }))
        << job.job().err();
    // With -re the three-second file is sent at its own pace, then the sender exits and the input
    // falls silent.
    Child feed({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", (dir / "in.ts").string(), "-c", "copy", "-f",
                "mpegts", "udp://127.0.0.1:" + std::to_string(port)},
               dir.path(), "feed");
    Answer info;
    EXPECT_TRUE(job.job().until([&] {
        info = job.fetch("module/Analyzer/dumpInfo");
        return count(info.body, "\"status\": \"freezed\"") == 3;
    })) << info.body
        << job.job().err();
    EXPECT_NE(info.body.find("\"freezeTime\""), std::string::npos) << info.body;
    // An exit status of 0 shows that the silence came from the end of the file, not from a sender
    // that failed.
    EXPECT_EQ(feed.wait(), 0);
    job.job().signal(SIGTERM);
    job.job().wait();
}

// A Demuxer reads its file again whenever it ends, each time describing its stream anew:
// the report keeps one entry for it, and one for the decoder's, not one per reading.
TEST(AnalysisJob, AFileReadAgainKeepsOneEntryPerStream) {
    TempDir dir;
    make_media(dir, "in.ts", "-f lavfi -i testsrc2=size=32x32:rate=5:duration=1 -c:v mpeg2video -f mpegts");
    MonitoredJob job(dir, "Analyzer { update_frequency 300 }\n" + watched_job(dir));
    // Waiting for four reopenings before the fetch gives duplicate entries time to pile up, if
    // each reading added one.
    ASSERT_TRUE(job.job().until([&] { return count(job.job().err(), "{src} reopen on ") >= 4; })) << job.job().err();
    auto const info = job.fetch("module/Analyzer/dumpInfo");
    EXPECT_EQ(count(info.body, "\"name\": \"src.v.0\""), 1u) << info.body;
    EXPECT_EQ(count(info.body, "\"name\": \"dec\""), 1u) << info.body;
    job.job().signal(SIGTERM);
    job.job().wait();
}

}  // namespace
