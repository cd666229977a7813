// A live job (synthetic source, H.264 and AAC, 2 s HLS segments) served by the live HLS
// server and the MPEG-TS server, checked with curl, ffmpeg, ffprobe, and hls.js playing
// the master playlist in headless Chromium; and servers given port 0.

#include <signal.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"

using namespace job_test;

namespace {

// The segment URIs a media playlist lists.
std::vector<std::string> uris_of(std::string const& playlist) {
    std::vector<std::string> uris;
    std::istringstream in(playlist);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            uris.push_back(line);
    }
    return uris;
}

// The codec names of the streams in a file, one per line; ffprobe may add blank lines for
// program sections.
std::string stream_codecs(fs::path const& file) {
    return output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file.string() +
                     "' | grep . | sort -u");
}

// Every path below a folder with its size.
std::set<std::string> listing(fs::path const& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto const& e : fs::recursive_directory_iterator(dir, ec))
        out.insert(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
    return out;
}

class LiveServersJob : public ::testing::Test {
protected:
    void SetUp() override {
        hls_port = unused_port();
        ts_port = unused_port();
        job.emplace(dir, config());
        ASSERT_TRUE(job->job().until([&] { return uris_of(get("/channel/demo/hd.m3u8").body).size() >= 3; }, 60s))
            << job->job().err();
    }

    std::string config() const {
        return R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
               hls_segments("hd", 2) + R"(
        "@save|ts" ""
    }
)" + ladder_blocks({.gop = 50, .bitrate = 300000}) +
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
               std::to_string(hls_port) + R"(
        }
    }
    ts {
        mpegts {
            class MpegTsServer
            addr 127.0.0.1:)" +
               std::to_string(ts_port) + R"(
        }
    }
}
)";
    }

    std::string hls_url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(hls_port) + path; }

    Answer get(std::string const& path, std::vector<std::string> const& extra = {}) const {
        return fetch(dir, hls_url(path), extra);
    }

    // The file behind a segment URI of the media playlist: the saver fans segments out
    // into directories cut from the time's digits.
    fs::path file_of(std::string const& uri) const {
        std::string const t = uri.substr(uri.rfind('/') + 1, 13);
        return dir / "hls/hd" / t.substr(0, 4) / t.substr(4, 2) / t.substr(6, 2) / (t + ".ts");
    }

    TempDir dir;
    int hls_port = 0;
    int ts_port = 0;
    std::optional<MonitoredJob> job;
};

}  // namespace

TEST_F(LiveServersJob, ServesTheChannelItsPlaylistsAndSegments) {
    EXPECT_EQ(get("/channel").body,
              "1\r\ndemo http://127.0.0.1:" + std::to_string(hls_port) + "/channel/demo.m3u8\r\n");

    Answer const master = get("/channel/demo.m3u8");
    EXPECT_EQ(master.status, 200);
    EXPECT_TRUE(std::regex_search(master.body, std::regex("#EXT-X-STREAM-INF:BANDWIDTH=\\d+,AVERAGE-BANDWIDTH=\\d+,"
                                                          "(CODECS=\"[^\"]*mp4a.40.2\",)?RESOLUTION=320x180,"
                                                          "FRAME-RATE=25.000\r\n/channel/demo/hd.m3u8\r\n")))
        << master.body;

    Answer const media = get("/channel/demo/hd.m3u8");
    EXPECT_EQ(media.header("Content-Type"), "application/vnd.apple.mpegURL");
    EXPECT_NE(media.body.find("#EXT-X-TARGETDURATION:3\r\n"), std::string::npos) << media.body;
    auto const uris = uris_of(media.body);
    ASSERT_FALSE(uris.empty());
    ASSERT_TRUE(std::regex_match(uris[0], std::regex("/channel/demo/hd/\\d{13}\\.ts"))) << uris[0];
    fs::path const file = file_of(uris[0]);

    Answer const segment = get(uris[0]);
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.header("Content-Type"), "video/MP2T");
    EXPECT_EQ(segment.body, read_file(file));
    dir.write("fetched.ts", segment.body);
    EXPECT_EQ(stream_codecs(dir / "fetched.ts"), "aac\nh264\n");

    Answer const part = get(uris[0], {"-H", "Range: bytes=0-187"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-187/" + std::to_string(fs::file_size(file)));
    EXPECT_EQ(part.body, read_file(file).substr(0, 188));

    // The same answers below the module on the graph monitor.
    EXPECT_EQ(job->fetch("module/hls/channel/demo/hd" + uris[0].substr(std::string("/channel/demo/hd").size())).body,
              segment.body);
    EXPECT_EQ(job->fetch("module/hls/channel").body,
              "1\r\ndemo http://127.0.0.1:" + std::to_string(hls_port) + "/channel/demo.m3u8\r\n");
    // The master's bandwidths follow the newest segments: the two ports agree once no
    // segment came between the two requests.
    EXPECT_TRUE(job->job().until(
        [&] { return job->fetch("module/hls/channel/demo.m3u8").body == get("/channel/demo.m3u8").body; }));
}

TEST_F(LiveServersJob, RefusesClimbingPathsBadRangesAndBadHostsAndChangesNothing) {
    auto const uri = uris_of(get("/channel/demo/hd.m3u8").body).at(0);
    fs::path const segment_dir = file_of(uri).parent_path();
    std::string const size = std::to_string(fs::file_size(file_of(uri)));
    dir.write("outside.txt", "keep");
    auto const before = listing(segment_dir);

    for (std::string const path : {"/channel/../../outside.txt", "/channel/demo/hd/../../../outside.txt",
                                   "/channel/demo/..%2f..%2foutside.txt", "/channel/%2e%2e/%2e%2e/outside.txt"}) {
        Answer const a = get(path, {"--path-as-is"});
        EXPECT_EQ(a.status, 404) << path;
    }
    std::string const whole = read_file(file_of(uri));
    struct RangeCase {
        std::string range;
        int status;
        std::optional<std::string> content_range;
        std::string body;
    } const ranges[] = {
        // Not a range: the whole segment, never a range read out of part of the value.
        {"bytes=0x10-20", 200, std::nullopt, whole},
        {"bytes=5-4", 200, std::nullopt, whole},
        {"bytes=0-1,3-4", 200, std::nullopt, whole},
        {"bytes=0-99999999", 206, "bytes 0-" + std::to_string(whole.size() - 1) + "/" + size, whole},
        {"bytes=-0", 416, "bytes */" + size, ""},
        {"bytes=" + size + "-", 416, "bytes */" + size, ""},
    };
    for (auto const& c : ranges) {
        Answer const a = get(uri, {"-H", "Range: " + c.range});
        EXPECT_EQ(a.status, c.status) << c.range;
        EXPECT_EQ(a.header("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(a.body, c.body) << c.range;
    }
    Answer const quoted = get("/channel", {"-H", "Host: \"evil\".example"});
    EXPECT_EQ(quoted.body, "1\r\ndemo http://127.0.0.1:" + std::to_string(hls_port) + "/channel/demo.m3u8\r\n");

    EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
    // The live job adds segments meanwhile; none of those already there changed.
    auto const after = listing(segment_dir);
    for (auto const& entry : before)
        EXPECT_TRUE(after.contains(entry)) << entry;
}

TEST_F(LiveServersJob, FfmpegReadsTheMpegTsStream) {
    Answer const list = fetch(dir, "http://127.0.0.1:" + std::to_string(ts_port) + "/stream");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "hd\n");
    std::string const out = (dir / "stream.ts").string();
    std::string const log =
        output_of("timeout 60 ffmpeg -v error -nostdin -i http://127.0.0.1:" + std::to_string(ts_port) +
                  "/stream/hd -t 3 -c copy -y '" + out + "'");
    EXPECT_EQ(log, "");
    EXPECT_EQ(stream_codecs(out), "aac\nh264\n");
    double const seconds =
        std::stod("0" + output_of("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'"));
    EXPECT_GE(seconds, 2.5);
}

TEST_F(LiveServersJob, HlsJsPlaysTheLiveMasterPlaylistForTwentySeconds) {
    Child player({TESSALINE_SOURCE_DIR "/tests/browser/run-player", hls_url("/channel/demo.m3u8"), "20"}, dir.path(),
                 "player");
    auto const status = player.wait(180s);
    ASSERT_TRUE(status.has_value()) << "the player did not finish";
    EXPECT_EQ(*status, 0) << player.out() << player.err() << job->job().err();
    EXPECT_NE(player.out().find("\"fatal\":null"), std::string::npos) << player.out();
}

namespace {

// The ports a job's log names as taken for port 0, by the listener's name.
std::map<std::string, int> ports_taken(std::string const& log) {
    std::map<std::string, int> out;
    static std::regex const line(R"(\[WARNING\] (.+): listening on 127\.0\.0\.1:(\d+) \(port 0: any free port\))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out[(*it)[1]] = std::stoi((*it)[2]);
    return out;
}

}  // namespace

// Every server of a job, and the monitor, given port 0 listens on a free port and names
// it once in a WARNING; the HLS server's channel list and playlists name that port. The
// HLS server refused port 0 at ERROR and never listened, and the MPEG-TS server refused
// the job.
TEST(ServersOnPortZero, ListenOnAFreePortTheyNameAndServeThere) {
    TempDir dir;
    std::string const config = R"(
stream {
    main {
)" + fakesdi_source(320, 180) + hls_segments("hd", 1) +
                               R"(
        "@save|ts" ""
    }
)" + ladder_blocks() + R"(
    save {
        files {
            class FileHlsSaver
            docroot )" + (dir / "hls").string() +
                               R"(
        }
        hls {
            class HlsServer
            ip 127.0.0.1:0
        }
    }
    ts {
        mpegts {
            class MpegTsServer
            addr 127.0.0.1:0
        }
        dash {
            class DashServer
            rootdir )" + (dir / "dash").string() +
                               R"(
            ip 127.0.0.1:0
        }
    }
}
)";
    Tessaline job(dir, config, {"--monitor", "127.0.0.1:0"});
    std::map<std::string, int> ports;
    ASSERT_TRUE(job.until([&] { return (ports = ports_taken(job.err())).size() == 4; })) << job.err();
    for (auto const& name : {"HlsServer hls", "MpegTsServer", "DashServer dash", "monitor"}) {
        ASSERT_TRUE(ports.contains(name)) << name << "\n" << job.err();
        EXPECT_GT(ports[name], 0) << name;
    }
    auto const url = [&](std::string const& server, std::string const& path) {
        return "http://127.0.0.1:" + std::to_string(ports[server]) + path;
    };
    ASSERT_TRUE(job.until([&] { return fetch(dir, url("HlsServer hls", "/channel/demo/hd.m3u8")).status == 200; }))
        << job.err();
    std::string const list = "1\r\ndemo " + url("HlsServer hls", "/channel/demo.m3u8") + "\r\n";
    EXPECT_EQ(fetch(dir, url("HlsServer hls", "/channel")).body, list);
    // Below the module on the monitor, the list names the server's own port.
    EXPECT_EQ(fetch(dir, url("monitor", "/module/hls/channel")).body, list);
    auto const media = fetch(dir, url("HlsServer hls", "/channel/demo/hd.m3u8"));
    ASSERT_FALSE(uris_of(media.body).empty()) << media.body;
    EXPECT_EQ(fetch(dir, url("HlsServer hls", uris_of(media.body).front())).status, 200);
    EXPECT_TRUE(job.until([&] { return fetch(dir, url("MpegTsServer", "/stream")).body == "hd\n"; })) << job.err();
    EXPECT_NE(fetch(dir, url("DashServer dash", "/manifest.mpd")).status, 0);

    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    // No server complained: the only ERROR lines a job may hold here are the source's own,
    // one for every tick that a loaded machine made it miss.
    for (std::string const& line : lines_with(job.err(), "[ERROR]"))
        EXPECT_TRUE(line.find("[fakesdi] [ERROR] ") != std::string::npos &&
                    line.find(" packet late for ") != std::string::npos)
            << line;
    EXPECT_EQ(ports_taken(job.err()).size(), 4u) << job.err();
}

// What a player asks for that the server does not hold: a channel or quality it has never
// had is 404, saying what it has, so that a typo in a URL does not look like an outage; a
// channel whose clock came but whose first segment (6 s) has not is 503, as it will be
// served soon.
TEST(HlsServerAnswers, AnUnknownNameIsNotFoundAndAChannelBeforeItsFirstSegmentUnavailable) {
    TempDir dir;
    LadderVideo const small{.width = 160, .height = 90};
    MonitoredJob m(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                            hls_segments("hd", 6) +
                            R"(
        files { class FileHlsSaver
            docroot )" + (dir / "hls").string() +
                            R"( }
        hls { class HlsServer
            ip 127.0.0.1:0 }
    }
)" + ladder_blocks(small) + "}\n");
    auto const get = [&](std::string const& path) { return m.fetch("module/hls" + path); };
    // Once the server has heard of the channel, before its first segment.
    ASSERT_TRUE(m.job().until([&] { return get("/channel/nosuch.m3u8").status == 404; })) << m.job().err();
    EXPECT_EQ(get("/channel/demo.m3u8").status, 503);
    EXPECT_EQ(get("/channel/demo/hd.m3u8").status, 503);
    EXPECT_EQ(get("/channel/nosuch.m3u8").body, "no channel \"nosuch\" in this server (its channels: demo)\n");

    ASSERT_TRUE(m.job().until([&] { return get("/channel/demo/hd.m3u8").status == 200; })) << m.job().err();
    EXPECT_EQ(get("/channel/demo.m3u8").status, 200);
    struct Case {
        std::string path;
        std::string body;
    } const cases[] = {
        {"/channel/nosuch.m3u8", "no channel \"nosuch\" in this server (its channels: demo)\n"},
        {"/channel/nosuch/hd.m3u8", "no channel \"nosuch\" in this server (its channels: demo)\n"},
        {"/channel/nosuch/hd/1714554000000.ts", "no channel \"nosuch\" in this server (its channels: demo)\n"},
        {"/channel/demo/sd.m3u8", "channel \"demo\" has no quality \"sd\" (its qualities: hd)\n"},
        {"/channel/demo/sd/1714554000000.ts", "channel \"demo\" has no quality \"sd\" (its qualities: hd)\n"},
    };
    for (auto const& c : cases) {
        auto const a = get(c.path);
        EXPECT_EQ(a.status, 404) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
        EXPECT_EQ(a.header("Content-Type"), "text/plain") << c.path;
    }
    // A segment of the quality that is not (or no longer) in its window is routine.
    EXPECT_EQ(get("/channel/demo/hd/1.ts").status, 503);
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}
