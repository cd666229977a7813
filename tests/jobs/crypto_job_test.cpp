// Whole jobs with encrypted HLS: keys from a key server of the test, segments that
// openssl decrypts back into transport streams that ffprobe reads.

#include <regex>

#include <gtest/gtest.h>

#include "../tessaline/key_server.hpp"
#include "crypto_job_helpers.hpp"

using namespace job_test;
using namespace key_server_test;

namespace {

std::string const key_hex = "2b7e151628aed2a6abf7158809cf4f3c";

// The bytes that key_hex writes.
std::string key_bytes() {
    std::string out;
    for (size_t i = 0; i < key_hex.size(); i += 2)
        out += static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16));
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

// Decrypts a segment with openssl and returns the codecs ffprobe finds in the result.
std::string decrypted_codecs(TempDir const& dir, fs::path const& segment, std::string const& key, std::string const& iv) {
    fs::path const plain = dir / (segment.filename().string() + ".plain.ts");
    std::string const err = tool_output(dir, {"openssl", "enc", "-d", "-aes-128-cbc", "-K", key, "-iv", iv.substr(2), "-in",
                                            segment.string(), "-out", plain.string()},
                                      true);
    if (!err.empty())
        return "openssl: " + err;
    return tool_output(dir, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           plain.string()},
                     true);
}

}  // namespace

TEST(CryptoJob, KeysFromTheKeyServerEncryptEverySegment) {
    TempDir dir;
    auto const input = make_input(dir, 8);
    KeyServer server([](std::string const&) {
        return http_answer(200, key_bytes(), "Content-Location: https://keys.example/k/1\r\n");
    });
    auto const root = dir / "hls";
    Tessaline job(dir, R"(
stream {
    main {
        input {
            class SimpleDemuxer
            uri )" + input.string() + R"(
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
        }
        aes { class AesHls }
        files {
            class FileHlsSaver
            docroot )" + root.string() + R"(
        }
        playlists { class M3U8Maker }
    }
    keys {
        feed {
            class HlsKeyFeed
            keyserver )" + server.address() + R"(
            resource_id ch1
        }
        aes
    }
}
)");
    auto const playlist = root / "hd/manifest.m3u8";
    ASSERT_TRUE(wait_for([&] { return total_duration(listed(playlist)) >= 7.9; })) << job.err() << read_file(playlist);
    job.signal(SIGINT);
    EXPECT_EQ(job.wait(), 0) << job.err();

    auto const segments = listed(playlist);
    ASSERT_GE(segments.size(), 4u);
    for (size_t i = 0; i < segments.size(); ++i) {
        auto const& s = segments[i];
        fs::path const file = root / "hd" / s.name;
        EXPECT_EQ(fs::file_size(file) % 16, 0u) << s.name;
        EXPECT_EQ(s.key_uri, "https://keys.example/k/1");
        char counter[9];
        std::snprintf(counter, sizeof counter, "%08X", static_cast<unsigned>(i));
        EXPECT_EQ(s.iv, "0x000000000000000000000000" + std::string(counter));
        // The program's streams, then the file's.
        EXPECT_EQ(decrypted_codecs(dir, file, key_hex, s.iv), "h264\naac\n\nh264\naac\n") << s.name;
    }
    EXPECT_TRUE(server.requests().at(0).starts_with("/CAB/keyfile?r=ch1&t=VOD&p=")) << server.requests().at(0);
    EXPECT_EQ(job.err().find(key_hex), std::string::npos);
}
