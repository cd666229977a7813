// Whole jobs with encrypted HLS: keys configured, fetched from a key feed or rotated
// from a key table of the test's key server; segments that openssl decrypts back into
// transport streams that ffprobe reads.

#include <sys/stat.h>

#include <ctime>
#include <regex>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "../tessaline/key_server.hpp"
#include "crypto_job_helpers.hpp"

using namespace job_test;
using namespace key_server_test;

namespace {

std::string const key_hex = "2b7e151628aed2a6abf7158809cf4f3c";
std::string const other_hex = "000102030405060708090a0b0c0d0e0f";

// The bytes that a key text writes.
std::string key_bytes(std::string const& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One segment of a media playlist with the key line in force for it.
struct Listed {
    std::string name;
    double extinf = 0;
    std::string key_uri;
    std::string iv;
};

std::vector<Listed> listed(fs::path const& playlist) {
    std::vector<Listed> out;
    std::istringstream in(read_file(playlist));
    std::string line, uri, iv;
    double extinf = 0;
    std::regex const key_line(R"re(#EXT-X-KEY:METHOD=AES-128,URI="([^"]*)",IV=(0x[0-9A-Fa-f]{32})\r)re");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, key_line)) {
            uri = m[1];
            iv = m[2];
        } else if (line.starts_with("#EXTINF:")) {
            extinf = std::stod(line.substr(8));
        } else if (!line.empty() && line[0] != '#') {
            line.pop_back();
            out.push_back({line, extinf, uri, iv});
        }
    }
    return out;
}

double total_duration(std::vector<Listed> const& segments) {
    double sum = 0;
    for (auto const& s : segments)
        sum += s.extinf;
    return sum;
}

// "0x" and the counter as 32 hexadecimal digits, in the case given.
std::string counter_iv(size_t counter, bool upper_case) {
    char text[35];
    std::snprintf(text, sizeof text, upper_case ? "0x%032X" : "0x%032x", static_cast<unsigned>(counter));
    return text;
}

// Decrypts a segment with openssl and returns the codecs ffprobe finds in the result.
std::string decrypted_codecs(TempDir const& dir, fs::path const& segment, std::string const& key,
                             std::string const& iv) {
    fs::path const plain = dir / (segment.filename().string() + ".plain.ts");
    std::string const err = tool_output(dir,
                                        {"openssl", "enc", "-d", "-aes-128-cbc", "-K", key, "-iv", iv.substr(2), "-in",
                                         segment.string(), "-out", plain.string()},
                                        true);
    if (!err.empty())
        return "openssl: " + err;
    return tool_output(
        dir, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", plain.string()}, true);
}

// The program's streams, then the file's.
constexpr char stream_codecs[] = "h264\naac\n\nh264\naac\n";

// A job from the input file through the HLS writer (with writer_keys added to its
// section) and the modules of between to segment files and playlists; more holds
// further sections, at the top level and after "main" in "stream".
struct JobText {
    std::string writer_keys = "";
    std::string between = "";
    std::string top = "";
    std::string blocks = "";
};

std::string hls_job(fs::path const& input, fs::path const& root, JobText const& t) {
    return t.top + R"(
stream {
    main {
        input {
            class SimpleDemuxer
            uri )" +
           input.string() + R"(
            streamname "{{type}}{{#}}"
        }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 2
            quality {
                id hd
                video v0
                audio a0
            }
)" + t.writer_keys +
           R"(
        }
)" + t.between +
           R"(
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
        playlists { class M3U8Maker }
    }
)" + t.blocks +
           R"(
}
)";
}

// Runs the job until the playlist lists the whole input, then stops it; the segments.
std::vector<Listed> run_to_the_end(TempDir const& dir, std::string const& config, fs::path const& playlist,
                                   double seconds) {
    Tessaline job(dir, config);
    bool const complete = job.until([&] { return total_duration(listed(playlist)) >= seconds - 0.1; });
    job.signal(SIGINT);
    EXPECT_TRUE(complete) << job.err() << read_file(playlist);
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(job.err().find(key_hex), std::string::npos);
    EXPECT_EQ(job.err().find(other_hex), std::string::npos);
    return listed(playlist);
}

}  // namespace

TEST(CryptoJob, KeysFromTheKeyFeedEncryptEverySegment) {
    TempDir dir;
    auto const input = make_input(dir, 8);
    KeyServer server([](std::string const&) {
        return http_answer(200, key_bytes(key_hex), "Content-Location: https://keys.example/k/1\r\n");
    });
    auto const root = dir / "hls";
    std::string const config = hls_job(input, root, {.between = "        aes { class AesHls }", .blocks = R"(
    keys {
        feed {
            class HlsKeyFeed
            keyserver )" + server.address() + R"(
            resource_id ch1
        }
        aes
    })"});
    auto const segments = run_to_the_end(dir, config, root / "hd/manifest.m3u8", 8);
    ASSERT_GE(segments.size(), 4u);
    for (size_t i = 0; i < segments.size(); ++i) {
        auto const& s = segments[i];
        fs::path const file = root / "hd" / s.name;
        EXPECT_EQ(fs::file_size(file) % 16, 0u) << s.name;
        EXPECT_EQ(s.key_uri, "https://keys.example/k/1");
        EXPECT_EQ(s.iv, counter_iv(i, true));
        EXPECT_EQ(decrypted_codecs(dir, file, key_hex, s.iv), stream_codecs) << s.name;
    }
    EXPECT_TRUE(server.requests().at(0).starts_with("/CAB/keyfile?r=ch1&t=VOD&p=")) << server.requests().at(0);
}

TEST(CryptoJob, TheWriterEncryptsWithItsConfiguredKey) {
    TempDir dir;
    auto const input = make_input(dir, 6);
    auto const root = dir / "hls";
    std::string const config = hls_job(input, root, {.writer_keys = R"(
            drmuri https://keys.example/fixed
            iv 0xffffffffffffffffffffffffffffffff
            drmkey )" + key_hex + R"(
            drm yes)"});
    auto const segments = run_to_the_end(dir, config, root / "hd/manifest.m3u8", 6);
    ASSERT_GE(segments.size(), 3u);
    for (size_t i = 0; i < segments.size(); ++i) {
        auto const& s = segments[i];
        fs::path const file = root / "hd" / s.name;
        EXPECT_EQ(fs::file_size(file) % 16, 0u) << s.name;
        EXPECT_EQ(s.key_uri, "https://keys.example/fixed");
        EXPECT_EQ(s.iv, counter_iv(i, false));
        EXPECT_EQ(decrypted_codecs(dir, file, key_hex, s.iv), stream_codecs) << s.name;
    }
}

// The second key starts well inside the span of the segments' times, which follow the
// clock from the job's start.
TEST(CryptoJob, WithRotationSegmentsAfterAKeysStartUseThatKey) {
    TempDir dir;
    auto const input = make_input(dir, 16);
    auto const second_from = static_cast<long>(std::time(nullptr)) + 8;
    std::string const table = "{\"status\":200,\"message\":[[0,\"" + key_hex + "\"],[" + std::to_string(second_from) +
                              ",\"" + other_hex + "\"]]}";
    KeyServer server([&](std::string const&) { return http_answer(200, table); });
    auto const root = dir / "hls";
    auto const cached = dir / "cached.info";
    std::string const uri = "http://" + server.address() + "/keys/chan1";
    std::string const config = hls_job(input, root,
                                       {.writer_keys = R"(
            drmuri )" + uri + R"(
            drm yes
            rotate yes)",
                                        .top = "cached_config " + cached.string()});
    auto const segments = run_to_the_end(dir, config, root / "hd/manifest.m3u8", 16);
    ASSERT_GE(segments.size(), 7u);
    EXPECT_EQ(server.requests().at(0), "/aes/keys?channel=chan1");
    std::set<std::string> used;
    for (auto const& s : segments) {
        fs::path const file = root / "hd" / s.name;
        ASSERT_TRUE(s.key_uri.starts_with(uri + "?timestamp=")) << s.key_uri;
        long long const ms = std::stoll(s.key_uri.substr(uri.size() + 11));
        std::string const key = ms > second_from * 1000LL ? other_hex : key_hex;
        used.insert(key);
        EXPECT_EQ(decrypted_codecs(dir, file, key, s.iv), stream_codecs) << s.name;
    }
    EXPECT_EQ(used.size(), 2u);

    // The key chosen last is kept for a restart, in a file only its owner reads.
    boost::property_tree::ptree back;
    boost::property_tree::read_info(cached.string(), back);
    EXPECT_EQ(back.get<std::string>("stream.main.segments.drmkey"), other_hex);
    struct stat st {};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer's segments, of the input read in real time, go to files and playlists in one
// branch and to the MPEG-TS server in another; between holds the modules between the
// writer and the branches.
std::string ts_job(fs::path const& input, fs::path const& root, std::string const& writer_keys,
                   std::string const& between, std::string const& branches, std::string const& more = "") {
    return R"(
stream {
    main {
        input {
            class Demuxer
            realtime true
            uri )" +
           input.string() + R"(
            streamname "{{type}}{{#}}"
        }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 2
            quality {
                id hd
                video v0
                audio a0
            }
)" + writer_keys +
           R"(
        }
)" + between +
           R"(
        ")" +
           branches + R"(" ""
    }
    out {
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
        playlists { class M3U8Maker }
    }
    ts {
        mpegts {
            class MpegTsServer
            addr 127.0.0.1:0
        }
    }
)" + more + R"(
}
)";
}

// A plain MPEG-TS stream names no key, so a player of the server's stream would get
// ciphertext: the job refuses at the start, naming the server and the encrypting module,
// and writes nothing.
TEST(CryptoJob, AnMpegTsServerBehindEncryptionIsRefusedAtTheStart) {
    struct Case {
        char const* what;
        std::string writer_keys;
        std::string between;
        char const* encrypting;
    };
    Case const cases[] = {
        {"beside the files of an encrypting writer", R"(
            drmuri https://keys.example/fixed
            drmkey )" + key_hex + R"(
            drm yes)",
         "", "\"segments\" (HlsWriter)"},
        {"behind an AesHls", "", "        aes { class AesHls }", "\"aes\" (AesHls)"},
    };
    TempDir dir;
    auto const input = make_input(dir, 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const root = dir / "hls";
        Tessaline job(dir, ts_job(input, root, c.writer_keys, c.between, "@out|ts"));
        ASSERT_EQ(job.wait(), 1) << job.err();
        EXPECT_NE(job.err().find(std::string("ERROR")), std::string::npos) << job.err();
        EXPECT_NE(job.err().find(std::string("Module \"mpegts\" (MpegTsServer) would serve ciphertext: the HLS "
                                             "bundles of ") +
                                 c.encrypting + " are encrypted"),
                  std::string::npos)
            << job.err();
        EXPECT_FALSE(fs::exists(root / "hd")) << job.err();
    }
}

// A server in a branch before the AesHls takes the clear bundles: a client of its stream
// gets a transport stream that plays, while the files are encrypted.
TEST(CryptoJob, AnMpegTsServerBesideTheAesHlsServesClearSegments) {
    TempDir dir;
    auto const input = make_input(dir, 8);
    KeyServer server([](std::string const&) {
        return http_answer(200, key_bytes(key_hex), "Content-Location: https://keys.example/k/1\r\n");
    });
    auto const root = dir / "hls";
    std::string const config = ts_job(input, root, "", "", "@crypt|ts", R"(
    crypt {
        aes { class AesHls }
        "@out" ""
    }
    keys {
        feed {
            class HlsKeyFeed
            keyserver )" + server.address() + R"(
            resource_id ch1
        }
        aes
    })");
    Tessaline job(dir, config);
    std::smatch port;
    std::string log;
    ASSERT_TRUE(job.until([&] {
        log = job.err();
        return std::regex_search(log, port, std::regex(R"(MpegTsServer: listening on 127\.0\.0\.1:(\d+))"));
    })) << job.err();
    std::string const base = "http://127.0.0.1:" + port[1].str() + "/stream";
    ASSERT_TRUE(job.until([&] { return fetch(dir, base).body == "hd\n"; })) << job.err();
    fs::path const received = dir / "received.ts";
    Child client({"curl", "-s", "-o", received.string(), base + "/hd"}, dir.path(), "client");
    // The client joins at the next segment and gets every later one.
    bool const complete = job.until([&] {
        return total_duration(listed(root / "hd/manifest.m3u8")) >= 7.9 && fs::exists(received) &&
               fs::file_size(received) >= 188 * 200;
    });
    job.signal(SIGINT);
    EXPECT_TRUE(complete) << job.err();
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(client.wait(), 0) << client.err();

    auto const segments = listed(root / "hd/manifest.m3u8");
    ASSERT_GE(segments.size(), 3u);
    EXPECT_EQ(segments[0].key_uri, "https://keys.example/k/1");
    std::string const bytes = read_file(received);
    ASSERT_GE(bytes.size(), 188u * 200);
    for (size_t at = 0; at < 188 * 200; at += 188)
        ASSERT_EQ(bytes[at], 0x47) << "packet " << at / 188;
    EXPECT_EQ(tool_output(dir, {"ffmpeg", "-v", "error", "-nostdin", "-i", received.string(), "-f", "null", "-"}, true),
              "");
    EXPECT_EQ(
        tool_output(
            dir, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", received.string()},
            true),
        stream_codecs);
}
