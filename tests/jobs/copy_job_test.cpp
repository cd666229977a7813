// Copy jobs: H.264 and HEVC read from MP4, Matroska and FLV, whose pictures are length-
// prefixed, written without decoding into HLS segments, the MPEG-TS server's stream and
// an MPEG-TS file, played by ffmpeg and by hls.js.

#include <regex>

#include <gtest/gtest.h>

#include "job_helpers.hpp"

using namespace job_test;

namespace {

struct CopySource {
    char const* name;
    char const* file;     // made by ffmpeg with this name, which chooses the container
    char const* encoder;  // the ffmpeg options of the video encoder
    char const* codec;    // as ffprobe names it
    char const* codecs;   // how the master playlist's CODECS begins
    bool browser_plays;   // the test's Chromium decodes H.264 only
};

// A key frame every second, so a 2 s segment holds two GOPs; B-frames, as the encoders
// make by default. Matroska stores no decoding times: FFmpeg leaves those of the first
// pictures of a stream with B-frames unset.
CopySource const copy_sources[] = {
    {"H264InMp4", "in.mp4", "-c:v libx264 -preset ultrafast -bf 2 -g 25", "h264", "avc1.", true},
    {"H264InMatroska", "in.mkv", "-c:v libx264 -preset ultrafast -bf 2 -g 25", "h264", "avc1.", true},
    {"H264InFlv", "in.flv", "-c:v libx264 -preset ultrafast -bf 2 -g 25", "h264", "avc1.", true},
    {"HevcInMp4", "in.mp4", "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25:min-keyint=25",
     "hevc", "hvc1.", false},
    {"HevcInMatroska", "in.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25:min-keyint=25",
     "hevc", "hvc1.", false},
};

std::vector<std::string> copy_lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The segment files a media playlist on disk lists.
std::vector<fs::path> listed_files(fs::path const& playlist) {
    std::vector<fs::path> files;
    for (auto const& line : copy_lines(read_file(playlist)))
        if (!line.empty() && line[0] != '#')
            files.push_back(playlist.parent_path() / line);
    return files;
}

// The flags of a file's packets of one kind ("v", "a"), one entry each.
std::vector<std::string> kind_flags(fs::path const& file, char const* kind) {
    std::vector<std::string> flags;
    for (auto const& line : copy_lines(output_of(std::string("ffprobe -v error -select_streams ") + kind +
                                                 " -show_entries packet=flags -of csv=p=0 '" + file.string() + "'")))
        if (!line.empty())
            flags.push_back(line);
    return flags;
}

class CopyJobBase : public ::testing::Test {
protected:
    void make_input(CopySource const& s) {
        input = dir / s.file;
        ASSERT_EQ(output_of(std::string("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                                        "-i sine=sample_rate=48000 -t 10 ") +
                            s.encoder + " -c:a aac '" + input.string() + "'"),
                  "");
        hls_port = unused_port();
        ts_port = unused_port();
    }

    // The file read in real time, again and again, its time made one line: into 2 s HLS
    // segments (on disk with their playlists, and served live with these further keys),
    // the MPEG-TS server, and an MPEG-TS file.
    std::string config(std::string const& server_keys = "") const {
        return R"(
stream {
    main {
        input {
            class Demuxer
            channel_name demo
            realtime true
            uri )" +
               input.string() + R"(
        }
        norm { class TSNormalizer }
        renum { class AVRenum }
        "@segments|file" ""
    }
    segments {
        slices { class SyncGop }
        writer {
            class HlsWriter
            segment_length 2
            quality {
                id q
                video renum.input.v.0
                audio renum.input.a.0
            }
        }
        "@save|ts" ""
    }
    save {
        files {
            class FileHlsSaver
            docroot )" +
               (dir / "hls").string() + R"(
        }
        "@disk|served" ""
    }
    disk { playlists { class M3U8Maker
                       window_ms 2147483647 } }
    served { hls { class HlsServer
                   )" +
               server_keys + R"(
                   ip 127.0.0.1:)" +
               std::to_string(hls_port) + R"( } }
    ts { mpegts { class MpegTsServer
                  addr 127.0.0.1:)" +
               std::to_string(ts_port) + R"( } }
    file {
        mux {
            class AVMuxer
            format mpegts
            uri )" +
               (dir / "copy.ts").string() + R"(
            streams {
                renum.input.v.0 0x100
                renum.input.a.0 0x101
            }
        }
    }
}
)";
    }

    std::string hls_url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(hls_port) + path; }

    TempDir dir;
    fs::path input;
    int hls_port = 0;
    int ts_port = 0;
};

class CopyJob : public CopyJobBase, public ::testing::WithParamInterface<CopySource> {
protected:
    void SetUp() override { make_input(GetParam()); }
};

// A copy job from MP4 whose served playlists keep 2 s of segments.
class ServedCopyJob : public CopyJobBase {
protected:
    void SetUp() override { make_input(copy_sources[0]); }
};

// The segment URIs a media playlist lists.
std::vector<std::string> segment_uris(std::string const& playlist) {
    std::vector<std::string> uris;
    for (auto const& line : copy_lines(playlist))
        if (!line.empty() && line[0] != '#')
            uris.push_back(line);
    return uris;
}

}  // namespace

TEST_P(CopyJob, EveryTransportStreamCarriesThePicturesAndPlays) {
    CopySource const& s = GetParam();
    Tessaline job(dir, config());
    auto const listed = [&] { return count(fetch(dir, hls_url("/channel/demo/q.m3u8")).body, "#EXTINF:"); };
    ASSERT_TRUE(job.until([&] { return listed() >= 4; }, 60s)) << job.err();

    // The master playlists, served and on disk, name both codecs; the video is described,
    // so a player knows its size.
    auto const master = fetch(dir, hls_url("/channel/demo.m3u8")).body;
    fs::path const on_disk = dir / "hls/manifest.m3u8";
    ASSERT_TRUE(job.until([&] { return fs::exists(on_disk); }, 10s)) << job.err();
    for (auto const& text : {master, read_file(on_disk)}) {
        std::smatch codecs;
        ASSERT_TRUE(std::regex_search(text, codecs, std::regex("CODECS=\"([^\"]*)\""))) << text;
        EXPECT_TRUE(codecs.str(1).starts_with(s.codecs)) << text;
        EXPECT_TRUE(codecs.str(1).ends_with(",mp4a.40.2")) << text;
    }
    EXPECT_NE(master.find("RESOLUTION=320x240"), std::string::npos) << master;

    // The MPEG-TS server's stream, as ffmpeg reads it: pictures and sound.
    auto const ts = decode(dir, "http://127.0.0.1:" + std::to_string(ts_port) + "/stream/q", "4", 60s);
    EXPECT_EQ(ts.status, 0) << ts.errors;
    EXPECT_EQ(ts.errors, "");
    EXPECT_GE(ts.of(0), 90u);
    EXPECT_GE(ts.of(1), 150u);

    if (s.browser_plays) {
        Child player({TESSALINE_SOURCE_DIR "/tests/browser/run-player", hls_url("/channel/demo.m3u8"), "8"}, dir.path(),
                     "player");
        auto const played = player.wait(180s);
        ASSERT_TRUE(played.has_value()) << "the player did not finish";
        EXPECT_EQ(*played, 0) << player.out() << player.err() << job.err();
        EXPECT_NE(player.out().find("\"fatal\":null"), std::string::npos) << player.out();
    }

    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(job.err().find("[hlswriter] [ERROR]"), std::string::npos) << job.err();

    // Every segment holds the video, from a key frame on, and the sound.
    fs::path const playlist = dir / "hls/q/manifest.m3u8";
    auto const files = listed_files(playlist);
    ASSERT_GE(files.size(), 4u) << read_file(playlist);
    size_t pictures = 0;
    for (auto const& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file.string() +
                            "' | grep . | sort -u"),
                  "aac\n" + std::string(s.codec) + "\n");
        auto const video = kind_flags(file, "v");
        ASSERT_GE(video.size(), 25u);
        EXPECT_EQ(video.front()[0], 'K');
        EXPECT_FALSE(kind_flags(file, "a").empty());
        pictures += video.size();
    }
    // Played from the first segment to the last, every picture decodes.
    fs::path const ended = playlist.parent_path() / "ended.m3u8";
    write_file(ended, read_file(playlist) + "#EXT-X-ENDLIST\n");
    auto const segments = decode(dir, ended.string());
    EXPECT_EQ(segments.status, 0) << segments.errors;
    EXPECT_EQ(segments.errors, "");
    EXPECT_EQ(segments.of(0), pictures);
    EXPECT_GE(segments.of(1), pictures * 48000 / 1024 / 25 - 2);
    // From the source's first key frame on, every picture of it, as it was.
    size_t const first_pass = std::min<size_t>(pictures, 250);
    auto const source = picture_hashes(dir, input.string(), first_pass);
    ASSERT_EQ(source.size(), first_pass);
    EXPECT_EQ(picture_hashes(dir, ended.string(), first_pass), source);

    // And the muxed file, from its start to its end.
    auto const file = decode(dir, (dir / "copy.ts").string());
    EXPECT_EQ(file.status, 0) << file.errors;
    EXPECT_EQ(file.errors, "");
    EXPECT_EQ(file.of(0), kind_flags(dir / "copy.ts", "v").size());
    EXPECT_GE(file.of(0), pictures);
    EXPECT_GT(file.of(1), 0u);
    EXPECT_EQ(picture_hashes(dir, (dir / "copy.ts").string(), first_pass), source);
}

INSTANTIATE_TEST_SUITE_P(Sources, CopyJob, ::testing::ValuesIn(copy_sources),
                         [](auto const& info) { return std::string(info.param.name); });

// A player asks for the master before the first segment and for segments that have left
// the window in the normal course: those answers are logged as a success is, at INFO,
// while a request the server refuses stays a WARNING.
TEST_F(ServedCopyJob, RoutineAnswersAreNoWarnings) {
    Tessaline job(dir, config("window 2\n                   grace_period 0"), {"--log", "http=INFO"});
    Answer early;
    ASSERT_TRUE(job.until(
        [&] {
            early = fetch(dir, hls_url("/channel/demo.m3u8"));
            return early.curl_status == 0;
        },
        30s))
        << job.err();
    // The job reads its source in real time: its first 2 s segment is seconds away.
    EXPECT_EQ(early.status, 503);

    std::string first;
    ASSERT_TRUE(job.until(
        [&] {
            auto const uris = segment_uris(fetch(dir, hls_url("/channel/demo/q.m3u8")).body);
            first = uris.empty() ? "" : uris.front();
            return !first.empty();
        },
        60s))
        << job.err();
    EXPECT_EQ(fetch(dir, hls_url(first)).status, 200);
    ASSERT_TRUE(job.until([&] { return fetch(dir, hls_url(first)).status == 503; }, 60s)) << job.err();
    EXPECT_EQ(fetch(dir, hls_url("/channel/demo.m3u8"), {"-X", "POST", "-d", "x"}).status, 403);

    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    std::string const log = job.err();
    for (auto const& [answer, level] :
         {std::pair<std::string, char const*>{" 503 Service Unavailable GET /channel/demo.m3u8 ", "INFO"},
          {" 503 Service Unavailable GET " + first + " ", "INFO"},
          {" 200 OK GET " + first + " ", "INFO"},
          {" 403 Bad request POST /channel/demo.m3u8 ", "WARNING"}}) {
        SCOPED_TRACE(answer);
        auto const logged = lines_with(log, answer);
        EXPECT_FALSE(logged.empty()) << log;
        for (auto const& line : logged)
            EXPECT_NE(line.find(std::string("[http] [") + level + "] "), std::string::npos) << line;
    }
}
