// Whole jobs with a Widevine module running the stand-in packager of dash_packager_stub.sh.
#include <signal.h>

#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"

using namespace job_test;

namespace {

std::string const stub = TESSALINE_SOURCE_DIR "/tests/jobs/dash_packager_stub.sh";
std::string const ffmpeg_packager = TESSALINE_SOURCE_DIR "/tests/jobs/dash_packager_ffmpeg.py";

std::string const stub_output =
    "packager: starting\n" + std::string(300, '0') + "\npackager: a warning on standard error\npackager: done\n";

std::vector<std::string> text_lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A process that has ended: gone, or a zombie nobody collects.
bool process_ended(pid_t pid) {
    std::string const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto const close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The seconds of video a DASH manifest lists: the sum of its first timeline, in its timescale.
double listed_seconds(std::string const& mpd) {
    static std::regex const timescale(R"re(timescale="(\d+)")re");
    static std::regex const segment(R"re(<S (?:t="\d+" )?d="(\d+)"(?: r="(\d+)")?)re");
    std::smatch m;
    if (!std::regex_search(mpd, m, timescale))
        return 0;
    double const scale = std::stod(m.str(1));
    auto const end = mpd.find("</SegmentTimeline>");
    double sum = 0;
    for (std::sregex_iterator it(mpd.begin(), end == std::string::npos ? mpd.end() : mpd.begin() + end, segment), last;
         it != last; ++it)
        sum += std::stod(it->str(1)) * (1 + ((*it)[2].matched ? std::stoi(it->str(2)) : 0));
    return sum / scale;
}

class WidevineJob : public ::testing::Test {
protected:
    // A job of the Widevine module "W" with these parameters, fed nothing; "@D" stands
    // for the test's folder.
    std::string config(std::string params) const {
        for (auto at = params.find("@D"); at != std::string::npos; at = params.find("@D"))
            params.replace(at, 2, _dir.path().string());
        return "stream {\n main {\n  W {\n   class Widevine\n" + params + "\n  }\n  L { class Logger }\n }\n}\n";
    }

    // The usual module: one input, one option, the stub's own options in front.
    std::string params(std::string const& stub_options, std::string const& more = "log @D/packager.log") const {
        return "cmd \"" + stub + " --stub-record @D/args " + stub_options +
               "\"\nrootdir @D/out\nuri udp://239.0.0.1:1234\ninput { id v\nstream video }\n"
               "options { segment_duration 6 }\n" +
               more;
    }

    std::optional<int> run(std::string const& cfg, std::vector<std::string> options = {}) {
        _job.emplace(_dir, config(cfg), std::move(options));
        return _job->wait();
    }

    TempDir _dir;
    std::optional<Tessaline> _job;
};

}  // namespace

TEST_F(WidevineJob, ThePackagerRunsWithItsCommandLineAndItsEndEndsTheJob) {
    std::time_t const before = std::time(nullptr);
    EXPECT_EQ(run(params("--stub-exit 3"), {"--log", "widevine=INFO"}), 1);
    std::time_t const after = std::time(nullptr);
    EXPECT_NE(_job->err().find("Widevine exited with status 3"), std::string::npos) << _job->err();

    auto const args = text_lines(read_file(_dir / "args"));
    ASSERT_EQ(args.size(), 4u);
    std::string const d = (_dir / "out/v/").string();
    auto const s = args[0].substr(args[0].find(d) + d.size(), 10);
    EXPECT_GE(std::stol(s), before);
    EXPECT_LE(std::stol(s), after);
    EXPECT_EQ(args[0], "input=udp://239.0.0.1:1234,stream=video,init_segment=" + d + s +
                           "_v-init.mp4,segment_template=" + d + s + "_v-$Number$.m4s");
    EXPECT_EQ(args[1], "--segment_duration=6");
    EXPECT_EQ(args[2], "--mpd_output");
    EXPECT_EQ(args[3], (_dir / "out/live.mpd").string());
    EXPECT_TRUE(fs::is_directory(_dir / "out/v"));
    EXPECT_TRUE(fs::exists(_dir / "out/live.mpd"));

    // The packager's output, standard error included, reaches the log file whole.
    EXPECT_EQ(read_file(_dir / "packager.log"), stub_output);
    // The logged command line shows each descriptor in single quotes.
    EXPECT_NE(_job->err().find(stub + " --stub-record " + (_dir / "args").string() + " --stub-exit 3 '" + args[0] +
                               "' --segment_duration=6 --mpd_output " + args[3]),
              std::string::npos)
        << _job->err();
}

TEST_F(WidevineJob, APackagerThatSucceedsStillEndsTheJob) {
    EXPECT_EQ(run(params("")), 1);
    EXPECT_NE(_job->err().find("Widevine exited with status 0"), std::string::npos) << _job->err();
}

TEST_F(WidevineJob, APackagerKilledBySignalIsReportedSo) {
    EXPECT_EQ(run(params("--stub-signal KILL")), 1);
    EXPECT_NE(_job->err().find("Widevine killed by signal 9"), std::string::npos) << _job->err();
    EXPECT_EQ(_job->err().find("exited with status"), std::string::npos) << _job->err();
}

TEST_F(WidevineJob, TheLogFileIsAppendedTo) {
    _dir.write("packager.log", "an earlier run\n");
    EXPECT_EQ(run(params("")), 1);
    EXPECT_EQ(read_file(_dir / "packager.log"), "an earlier run\n" + stub_output);
}

TEST_F(WidevineJob, WithoutALogFileStandardOutputIsDiscardedAndStandardErrorIsTheEngines) {
    for (std::string const log : {"", "log @D/missing/packager.log"}) {
        EXPECT_EQ(run(params("", log)), 1) << log;
        EXPECT_NE(_job->err().find("packager: a warning on standard error"), std::string::npos) << log;
        EXPECT_EQ(_job->err().find("packager: starting"), std::string::npos) << log;
        EXPECT_EQ(_job->out().find("packager: starting"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(_dir / "missing")) << log;
    }
}

// Its ERROR names the program tried and why it could not run.
TEST_F(WidevineJob, AProgramThatCannotRunEndsTheJobLikeAShellWould) {
    EXPECT_EQ(run("cmd " + (_dir / "no-packager").string() + "\nrootdir @D/out"), 1);
    EXPECT_NE(_job->err().find("[ERROR] Widevine exited with status 127 (" + (_dir / "no-packager").string() +
                               ": No such file or directory)"),
              std::string::npos)
        << _job->err();
}

TEST_F(WidevineJob, ConfigurationErrorsEndTheJobBeforeThePackagerStarts) {
    EXPECT_EQ(run(params("", "input { uri \"\"\nid a\nstream audio }")), 1);
    EXPECT_NE(_job->err().find("Shaka: global or input uri must be specified"), std::string::npos) << _job->err();
    EXPECT_FALSE(fs::exists(_dir / "args"));
}

TEST_F(WidevineJob, StoppingTheJobEndsThePackager) {
    int const port = unused_port();
    std::string const cfg =
        "stream {\n main {\n"
        "  W {\n   class Widevine\n   cmd \"" +
        stub + " --stub-pid " + (_dir / "pid").string() + " --stub-hold\"\n   rootdir " + (_dir / "out").string() +
        "\n   input { uri udp://239.0.0.1:1234\n id v\n stream video }\n  }\n"
        "  D {\n   class DashServer\n   rootdir " +
        (_dir / "out").string() + "\n   ip 127.0.0.1:" + std::to_string(port) + "\n   no_timeline 1\n  }\n }\n}\n";
    Tessaline job(_dir, cfg);
    ASSERT_TRUE(job.until([&] { return fs::exists(_dir / "pid") && fs::exists(_dir / "out/live.mpd"); })) << job.err();
    pid_t const packager = std::stoi(read_file(_dir / "pid"));

    // The packager's manifest, served without its timeline once the listener is up.
    Answer a;
    EXPECT_TRUE(job.until([&] {
        a = fetch(_dir, "http://127.0.0.1:" + std::to_string(port) + "/live.mpd");
        return a.status != 0;
    }));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("startNumber=\"1\" duration=\"540000\"/>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("SegmentTimeline"), std::string::npos) << a.body;

    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_TRUE(wait_for([&] { return process_ended(packager); }));
}

// A packager that does not end at the stop's SIGTERM is killed a second later, and its
// output, never closed, fails the job, which still ends on time.
TEST_F(WidevineJob, APackagerThatOutlastsTheStopIsKilledAndFailsTheJob) {
    std::string const cfg =
        "stream {\n main {\n"
        "  W {\n   class Widevine\n   cmd \"" +
        stub + " --stub-pid " + (_dir / "pid").string() + " --stub-ignore-term --stub-hold\"\n   rootdir " +
        (_dir / "out").string() +
        "\n   input { uri udp://239.0.0.1:1234\n id v\n stream video }\n  }\n"
        "  L { class Logger }\n }\n}\n";
    Tessaline job(_dir, cfg);
    ASSERT_TRUE(job.until([&] { return fs::exists(_dir / "pid") && fs::exists(_dir / "out/live.mpd"); })) << job.err();
    pid_t const packager = std::stoi(read_file(_dir / "pid"));

    job.signal(SIGTERM);
    auto const sent = Clock::now();
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_LT(Clock::now() - sent, time_bound(3s)) << job.err();
    EXPECT_TRUE(wait_for([&] { return process_ended(packager); }));
    EXPECT_NE(
        job.err().find("[widevine] [ERROR] Stopped with the job: Widevine killed by signal 9, as it had not ended "
                       "1000 ms after the stop"),
        std::string::npos)
        << job.err();
    EXPECT_NE(job.err().find("Job failed: Stopped with the job: Widevine killed by signal 9"), std::string::npos)
        << job.err();
}

// A live ladder feeding the packager module itself (its messages pass it by) as well as the
// MPEG-TS server, from which the packager reads: the job keeps its pace well past the time
// a module that never takes its queue would lock it up, the DASH output plays while it
// runs and to its end after the stop, and the stop is clean and on time.
TEST_F(WidevineJob, APackagerInTheMediaFlowKeepsThePaceAndItsOutputPlays) {
    int const ts = unused_port();
    int const dash = unused_port();
    fs::path const root = _dir / "dash";
    std::string const stream = "http://127.0.0.1:" + std::to_string(ts) + "/stream/hd";
    std::string const cfg = R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
                            R"(
        "@video|sound" ""
        "@segments|packaging" ""
    }
    segments {
        slices { class SyncGop }
        writer {
            class HlsWriter
            segment_length 2
            quality {
                id hd
                video enc_v
                audio enc_a
            }
        }
        "@ts|dash" ""
    }
    ts { mpegts { class MpegTsServer
                  addr 127.0.0.1:)" +
                            std::to_string(ts) + R"( } }
    dash { dashserver { class DashServer
                        rootdir )" +
                            root.string() + R"(
                        ip 127.0.0.1:)" +
                            std::to_string(dash) + R"( } }
    packaging {
        packager {
            class Widevine
            cmd )" + ffmpeg_packager +
                            R"(
            rootdir )" + root.string() +
                            R"(
            log )" + (_dir / "packager.log").string() +
                            R"(
            input { uri )" + stream +
                            R"(
                    id v
                    stream video }
            input { uri )" + stream +
                            R"(
                    id a
                    stream audio }
            options { segment_duration 2 }
        }
    }
)" + ladder_blocks() + R"(
}
)";
    Tessaline job(_dir, cfg, {"--log", "widevine=INFO"});
    auto const started = Clock::now();
    std::string const mpd_url = "http://127.0.0.1:" + std::to_string(dash) + "/live.mpd";
    auto const listed = [&] { return listed_seconds(fetch(_dir, mpd_url).body); };
    ASSERT_TRUE(job.until([&] { return listed() >= 4; }, 60s)) << job.err() << read_file(_dir / "packager.log");

    // It plays live while the job runs, every picture and the sound.
    auto const live = decode(_dir, mpd_url, "6", 60s);
    EXPECT_EQ(live.status, 0) << live.errors;
    EXPECT_EQ(live.errors, "");
    EXPECT_GE(live.of(0), 140u);
    EXPECT_GE(live.of(1), 270u);

    // Well past the 40 s a blocked module takes to lock the job up, the media still comes on
    // time: half a minute more of it in half a minute.
    double const first = listed();
    auto const measured = Clock::now();
    ASSERT_TRUE(job.until([&] { return Clock::now() - started >= 45s && Clock::now() - measured >= 30s; }, 90s))
        << job.err();
    EXPECT_GE(listed() - first, 26.0) << job.err();
    EXPECT_EQ(job.err().find("is full"), std::string::npos) << job.err();

    job.signal(SIGTERM);
    auto const sent = Clock::now();
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_LT(Clock::now() - sent, time_bound(3s)) << job.err();
    EXPECT_EQ(job.err().find("still busy"), std::string::npos) << job.err();
    EXPECT_NE(job.err().find("Stopped with the job: Widevine exited with status 0"), std::string::npos)
        << job.err() << read_file(_dir / "packager.log");

    // The packager closed the presentation at the stop; served by a DashServer, it plays to
    // its end with every stream.
    std::string const manifest = read_file(root / "live.mpd");
    ASSERT_NE(manifest.find("type=\"static\""), std::string::npos) << manifest;
    double const seconds = listed_seconds(manifest);
    EXPECT_GE(seconds, 40.0) << manifest;
    int const port = unused_port();
    Tessaline server(_dir,
                     "stream {\n main {\n  D {\n   class DashServer\n   rootdir " + root.string() +
                         "\n   ip 127.0.0.1:" + std::to_string(port) + "\n  }\n  L { class Logger }\n }\n}\n",
                     {}, "server");
    std::string const served = "http://127.0.0.1:" + std::to_string(port) + "/live.mpd";
    ASSERT_TRUE(server.until([&] { return fetch(_dir, served).status == 200; })) << server.err();
    auto const all = decode(_dir, served);
    EXPECT_EQ(all.status, 0) << all.errors;
    EXPECT_EQ(all.errors, "");
    EXPECT_GE(all.of(0), static_cast<size_t>((seconds - 1) * 25)) << seconds;
    EXPECT_GE(all.of(1), static_cast<size_t>((seconds - 1) * 48000 / 1024)) << seconds;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}
