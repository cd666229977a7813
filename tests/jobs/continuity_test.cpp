// Whole jobs through the continuity and flow-control modules: gaps filled after a gate
// is switched off, a channel put on the air before its input, the monitor answering
// while an output after the fill is stuck, a stalled job ended by its watchdog, packets
// dropped in a rhythm, a file paced to real time, and written segments dropped from the
// page cache. Results are read through the monitor and capview.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "audio_media_helpers.hpp"
#include "inputs_job_helpers.hpp"
#include "live_ladder.hpp"

using namespace job_test;

namespace {

// A small live capture source in 1/90000: video dts step by 3600.
std::string const live_source = "src { class FakeSDI\n width 32\n height 16\n tb_den 90000 }\n";

// What capview prints of the records a "pb" path of the monitor streamed into
// dir/viewer.pb, once the job has ended and the stream with it.
std::vector<std::string> recorded(TempDir const& dir, Viewer& viewer) {
    if (!viewer.wait(5s)) {
        viewer.signal(SIGTERM);
        viewer.wait();
    }
    return capview(dir, dir / "viewer.pb");
}

// True when the values go up by step each time, but for at most `uneven` steps that
// stay between 0 and two steps.
::testing::AssertionResult steady(std::vector<int64_t> const& dts, int64_t step, int uneven = 0) {
    for (size_t i = 1; i < dts.size(); ++i) {
        auto const d = dts[i] - dts[i - 1];
        if (d != step && (d <= 0 || d >= 2 * step || uneven-- == 0))
            return ::testing::AssertionFailure() << "at " << i << ": " << dts[i - 1] << " then " << dts[i];
    }
    return ::testing::AssertionSuccess();
}

TEST(ContinuityJob, GapsAfterTheGateIsSwitchedOffAreFilledAndCounted) {
    TempDir dir;
    auto const cached = dir / "cached.info";
    MonitoredJob m(dir,
                   "cached_config " + cached.string() + "\nstream {\n main {\n" + live_source +
                       "  gate { class Switch }\n  gap { class FillGap\n timeout 500 }\n }\n}\n",
                   {"--log", "fillgap=INFO"});
    Viewer pb(dir, m.url("module/gap/pb"), {"-o", (dir / "viewer.pb").string()});
    // Subscribed before the log viewer, so the record holds every picture the log counts.
    ASSERT_TRUE(pb.answered()) << m.job().err();
    Viewer log(dir, m.url("module/gap/log"));
    ASSERT_TRUE(log.received("name=\"video\"")) << m.job().err();
    auto const off = m.fetch("module/gate/off");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "off");
    EXPECT_NE(read_file(cached).find("state off"), std::string::npos) << read_file(cached);
    // Timer passes of half a second while nothing comes in, of 12 or 13 pictures as their
    // steps fall. A pass fills the whole channel, under the name of the stream whose timer
    // ran first (both have one step): where the other's timer runs first now and then, as
    // on a loaded machine, the first one's next pass finds part of its half second filled.
    std::regex const pass(R"(\{gap\} \S+: passed (\d+) packets)");
    ASSERT_TRUE(m.job().until([&] {
        auto const log = m.job().err();
        for (std::sregex_iterator i(log.begin(), log.end(), pass), end; i != end; ++i)
            if (std::stoi((*i)[1]) >= 12)
                return true;
        return false;
    })) << m.job().err();
    auto const lost = m.fetch("module/gap/lost");
    EXPECT_EQ(lost.status, 200);
    EXPECT_EQ(lost.header("Content-Type"), "application/json");
    boost::property_tree::ptree report;
    std::istringstream in(lost.body);
    boost::property_tree::read_json(in, report);
    EXPECT_GE(report.get<int>("video"), 13) << lost.body;
    EXPECT_GE(report.get<int>("audio#0"), 1) << lost.body;
    EXPECT_FALSE(report.get<std::string>("time").empty());
    EXPECT_EQ(m.fetch("module/gate/on").body, "on");
    EXPECT_NE(read_file(cached).find("state on"), std::string::npos);
    auto const before = count(log.body(), "packet(");
    // Audio and video alternate: wait for 65 more pictures.
    ASSERT_TRUE(m.job().until([&] { return count(log.body(), "packet(") > before + 130; }));
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
    // Before, during and after the stop the pictures follow each other without a hole.
    auto const video = dts_of(recorded(dir, pb), "video");
    ASSERT_GT(video.size(), 60u);
    EXPECT_TRUE(steady(video, 3600));
}

TEST(ContinuityJob, ASwitchSavedOffStaysOffAfterARestart) {
    TempDir dir;
    auto const cached = dir / "cached.info";
    std::string const config = "cached_config " + cached.string() + "\nstream {\n main {\n" + live_source +
                               "  gate { class Switch }\n  L { class Logger\n tag seen }\n }\n}\n";
    {
        MonitoredJob m(dir, config);
        EXPECT_EQ(m.fetch("module/gate/off").status, 200);
        m.job().signal(SIGTERM);
        EXPECT_EQ(m.job().wait(), 0);
    }
    MonitoredJob restarted(dir, config, watch_options);
    auto& job = restarted.job();
    ASSERT_TRUE(job.logged("Reading cached configuration")) << job.err();
    // Told at the start, and readable by a command.
    EXPECT_TRUE(
        job.logged("[switch] [WARNING] {gate} off from the cached configuration: its media is dropped "
                   "until GET /module/gate/on"))
        << job.err();
    auto const state = restarted.fetch("module/gate/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.body, "off");
    // Descriptions pass the gate; a second's worth of pictures does not.
    ASSERT_TRUE(job.logged("seen:stream(V")) << job.err();
    auto const until = Clock::now() + 1s;
    wait_for([&] { return Clock::now() >= until; });
    EXPECT_EQ(count(job.err(), "seen:packet("), 0u) << job.err();
    EXPECT_EQ(restarted.fetch("module/gate/on").body, "on");
    EXPECT_EQ(restarted.fetch("module/gate/state").body, "on");
    EXPECT_TRUE(job.logged("seen:packet(")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
}

TEST(ContinuityJob, TheAlwaysOnSourceGoesOnAirAndHandsOverToTheRealInput) {
    TempDir dir;
    MonitoredJob m(dir,
                   "stream {\n main {\n" + live_source +
                       "  gate { class Switch\n state off }\n"
                       "  eg { class Evergreen\n width 32\n height 16\n pix_fmt uyvy422\n sar 5:4\n"
                       "   sample_rate 48000\n start_ms 100 }\n }\n}\n",
                   {"--log", "evergreen=INFO"});
    Viewer pb(dir, m.url("module/eg/pb"), {"-o", (dir / "viewer.pb").string()});
    // Subscribed before the log viewer, so the record holds every picture the log counts.
    ASSERT_TRUE(pb.answered()) << m.job().err();
    Viewer log(dir, m.url("module/eg/log"));
    // Black and silence on the source's own channel until the gate lets the input in.
    ASSERT_TRUE(log.received("name=\"eg.a\"")) << m.job().err();
    ASSERT_TRUE(m.job().until([&] { return count(log.body(), "name=\"eg.v\"") >= 30; }));
    EXPECT_EQ(m.fetch("module/gate/on").status, 200);
    ASSERT_TRUE(m.job().logged("Accept video stream")) << m.job().err();
    auto const generated = count(log.body(), "name=\"eg.v\"");
    ASSERT_TRUE(m.job().until([&] { return count(log.body(), "name=\"eg.v\"") > generated + 50; }));
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
    auto const msgs = recorded(dir, pb);
    auto const video = dts_of(msgs, "eg.v");
    ASSERT_GT(video.size(), 80u);
    // The real pictures carry on the source's timeline after the last black one; the
    // hand-over step is even unless the input's audio came first and fixed the offset.
    EXPECT_TRUE(steady(video, 3600, 1));
    EXPECT_EQ(dts_of(msgs, "video"), std::vector<int64_t>{}) << "the input's own streams are not forwarded";
}

// An output after FillGap or Evergreen that takes nothing (a pipe held open and never
// read): the timers of the fill and of the always-on source come while the filter waits
// for room downstream, and the event loop that runs them goes on serving the monitor.
TEST(ContinuityJob, AStuckOutputAfterTheFillDoesNotHoldTheMonitor) {
    struct Case {
        char const* what;
        std::string modules;
        char const* command;  // asked of the monitor while the output is stuck
    } const cases[] = {
        {"FillGap",
         "  src { class FakeSDI\n width 640\n height 480\n tb_den 90000 }\n  gap { class FillGap\n timeout 200 }\n",
         "module/gap/lost"},
        {"Evergreen", "  eg { class Evergreen\n start_ms 100 }\n", "module/eg/nothing"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const pipe = dir / "out.pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        int const reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        // The output's stall time is its longest, so that it holds the fill back (and is
        // not dropped as stalled) for as long as the test asks the monitor.
        MonitoredJob m(dir,
                       "stream {\n main {\n" + c.modules +
                           "  pb { class PbWriter }\n  out { class FileWriter\n stall_timeout_ms 20000\n filename \"" +
                           pipe.string() + "\" }\n }\n}\n");
        // The output's queue is full: the writer in front of it waits, its own queue is full
        // within a few pictures (raw pictures count against its picture bound, which says
        // nothing), and the fill waits for room from then on.
        ASSERT_TRUE(m.job().logged("Notice: queue in module out is full")) << m.job().err();
        auto const until = Clock::now() + 3s;
        while (Clock::now() < until) {
            auto const answer = m.fetch(c.command, {"-m", "2"});
            ASSERT_EQ(answer.curl_status, 0) << "the monitor did not answer in 2 s\n" << m.job().err();
            EXPECT_NE(answer.status, 0);
        }
        // Read at last, the output writes again (more than the pipe held) and lets the job
        // stop: one stopped while its output still takes nothing gives the output up.
        auto const drained = dir / "drained";
        Child drain({"sh", "-c", "exec cat > '" + drained.string() + "' < '" + pipe.string() + "'"}, dir.path(),
                    "drain");
        ::close(reader);
        ASSERT_TRUE(m.job().until([&] {
            std::error_code ec;
            return fs::file_size(drained, ec) > 1024 * 1024 && !ec;
        })) << m.job().err();
        m.job().signal(SIGTERM);
        EXPECT_EQ(m.job().wait(), 0) << m.job().err();
    }
}

TEST(ContinuityJob, AStalledJobIsEndedByItsWatchdog) {
    TempDir dir;
    Tessaline job(dir, "stream {\n main {\n" + live_source +
                           "  gate { class Switch\n state off }\n  to { class TimeOut\n timeout 1000\n start 3000 }\n"
                           " }\n}\n");
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_EQ(count(job.err(), "Timeout in module to"), 1u) << job.err();
}

TEST(ContinuityJob, TestDropLeavesThreeOfEveryFivePackets) {
    TempDir dir;
    ASSERT_TRUE(ffmpeg(
        dir, "-f lavfi -i testsrc=size=32x16:rate=25 -frames:v 250 -c:v mpeg4 -f nut " + (dir / "in.nut").string()));
    auto const dump = dir / "out.pb";
    Tessaline job(dir,
                  watched("class SimpleDemuxer\n uri \"" + (dir / "in.nut").string() + "\"\n streamname video",
                          "drop { class TestDrop\n Streams { video { rate 3\n count 2 } } }\n" + dumped_to(dump)),
                  watch_options);
    ASSERT_TRUE(job.logged(" seen:stop(")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    auto const video = dts_of(capview(dir, dump), "video");
    ASSERT_EQ(video.size(), 150u);
    // Of packets 0 to 4, 0 to 2 pass.
    for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(video[i], video[0] + static_cast<int64_t>(i / 3 * 5 + i % 3) * (video[1] - video[0])) << i;
}

TEST(ContinuityJob, TheShaperPacesAFileToRealTime) {
    TempDir dir;
    ASSERT_TRUE(
        ffmpeg(dir, "-f lavfi -i testsrc=size=32x16:rate=25 -t 10 -c:v mpeg4 -f nut " + (dir / "in.nut").string()));
    auto const start = Clock::now();
    codec_jobs::run_to_end(dir, "stream {\n main {\n  src { class SimpleDemuxer\n uri \"" + (dir / "in.nut").string() +
                                    "\"\n streamname video }\n  pace { class Shaper }\n  mux { class AVMuxer\n uri \"" +
                                    (dir / "out.nut").string() + "\"\n format nut\n streams { video 0 } }\n }\n}\n");
    auto const took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 20);
    EXPECT_EQ(probe_packets(dir, (dir / "out.nut").string(), "v"), 250);
}

TEST(ContinuityJob, WrittenSegmentsLeaveThePageCacheOneToTwoPeriodsLater) {
    TempDir dir;
    auto const root = dir / "hls";
    Tessaline job(dir, R"(
stream {
    main {
        source {
            class FakeSDI
            width 64
            height 36
            tb_den 90000
        }
)" + hls_segments("q", 1) + R"(
        files {
            class FileHlsSaver
            docroot )" + root.string() +
                           R"(
        }
        drop {
            class DropCache
            timeout 1500
        }
    }
    video {
        scale {
            class ImageResampler
            options { colorspace yuv420p }
        }
        enc_v {
            class VEncoder
            codec libx264
            options {
                g 25
                sc_threshold 0
                preset ultrafast
            }
        }
    }
    sound {
        resample {
            class AudioResampler
            options { sampleformat fltp }
        }
        enc_a {
            class AEncoder
            codec aac
        }
    }
}
)");
    // A segment caught while its pages are still cached.
    fs::path first;
    auto const pages = [&](fs::path const& f) {
        int n = -1;
        std::istringstream(output_of("fincore --noheadings --output PAGES '" + f.string() + "'")) >> n;
        return n;
    };
    ASSERT_TRUE(job.until([&] {
        if (!fs::exists(root / "q"))
            return false;
        // Segments lie in dated folders below the quality's, named by their time.
        for (auto const& e : fs::recursive_directory_iterator(root / "q"))
            if (e.path().extension() == ".ts" && e.path().parent_path() != root / "q" && pages(e.path()) > 0)
                first = std::max(first, e.path());
        return !first.empty();
    })) << job.err();
    auto const seen = Clock::now();
    ASSERT_TRUE(job.until([&] { return pages(first) == 0; })) << job.err();
    EXPECT_GE(Clock::now() - seen, 500ms) << "not before the period after its own has ended";
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
}

}  // namespace
