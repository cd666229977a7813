// A live HLS job (synthetic source, small pictures, 4 s segments, a transport-stream
// quality, an AAC and a WebVTT rendition) killed with SIGKILL and started again in the
// same folder while hls.js in headless Chromium plays its media playlist: the playlists
// go on numbering, every segment they list exists and decodes, the fragments maps go on
// counting, and the player keeps playing: it holds three segments, which cover the time
// the job takes to come back. And a channel served by the live server, killed and
// started again: the served playlist goes on numbering.

#include <signal.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"
#include "media_playlist.hpp"

using namespace job_test;

namespace {

std::vector<std::string> const playlists{"hd", "aud", "subs"};

// Where the first run's segments end and the restarted job's begin, if listed: the
// index of the URI behind the last discontinuity.
std::optional<size_t> seam(MediaPlaylist const& p) {
    if (p.after_discontinuity.empty())
        return std::nullopt;
    return *p.after_discontinuity.rbegin();
}

class HlsRestartJob : public ::testing::Test {
protected:
    std::string config() const {
        std::string const root = (dir / "hls").string();
        return "cached_config " + (dir / "cache.info").string() + R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
               R"(
        "@video|sound|text" ""
        slices { class SyncGop }
        "@ts|renditions" ""
        playlists {
            class M3U8Maker
            window_ms 16000
            delete_segments ""
        }
    }
)" + ladder_blocks({.gop = 100, .bitrate = 200000}) +
               R"(
    text {
        enc_s {
            class SEncoder
            codec webvtt
        }
    }
    ts {
        segments {
            class HlsWriter
            segment_length 4
            save_sequence true
            quality {
                id hd
                video enc_v
                audio enc_a
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
               root + R"(
        }
    }
    renditions {
        "@aac|vtt" ""
        maps { class FragmentsMapSaver }
    }
    aac {
        AACWriter#aud {
            root )" +
               root + R"(
            stream enc_a
            segment_length 4
            save_sequence true
        }
    }
    vtt {
        subs {
            class HlsSubSaver
            docroot )" +
               root + R"(
            segment_length 4
            save_sequence true
            quality {
                stream enc_s
                id subs
            }
        }
    }
}
)";
    }

    fs::path quality_dir(std::string const& q) const { return dir / "hls" / q; }

    // Waits, observing the playlists all along, until every one satisfies pred; a
    // playlist that breaks the rules, or the end of the job, ends the wait.
    template <class Pred>
    bool every_playlist(Tessaline& job, Pred pred, Clock::duration within) {
        bool const met = job.until(
            [&] {
                auto const now = numbering.observe();
                return HasFailure() ||
                       (now.size() == playlists.size() &&
                        std::all_of(now.begin(), now.end(), [&](auto const& p) { return pred(p.first, p.second); }));
            },
            within);
        return met && !HasFailure();
    }

    // The sequence column of a fragments map, in order.
    std::vector<long> map_indexes(std::string const& q) const {
        std::vector<long> out;
        std::istringstream in(read_file(quality_dir(q) / "fragments.map"));
        std::regex const form(R"(\d+ \d+ \S+ (\d+) )");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, form)) << line;
            if (!m.empty())
                out.push_back(std::stol(m[1]));
        }
        return out;
    }

    TempDir dir;
    PlaylistNumbering numbering{dir / "hls", playlists};
};

}  // namespace

TEST_F(HlsRestartJob, KilledJobStartedAgainGoesOnWhileAPlayerWatches) {
    std::optional<Tessaline> job(std::in_place, dir, config(), std::vector<std::string>{}, "first");
    ASSERT_TRUE(every_playlist(
        *job, [](auto const&, MediaPlaylist const& p) { return p.uris.size() >= 3; }, 90s))
        << job->err();

    int const port = unused_port();
    Child server({TESSALINE_SOURCE_DIR "/tests/browser/serve-folder", std::to_string(port), (dir / "hls").string()},
                 dir.path(), "server");
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/hd/manifest.m3u8";
    ASSERT_TRUE(server.until([&] { return fetch(dir, url).status == 200; }, 60s)) << server.err();
    // It plays 24 s, and on past the seam into the restarted job's media.
    Child player({TESSALINE_SOURCE_DIR "/tests/browser/run-player", url, "24", "1"}, dir.path(), "player");
    // Playing once it fetches segments; the kill comes a few segments later.
    auto const fetched = [&] { return count(server.err(), ".ts HTTP/"); };
    ASSERT_TRUE(job->until([&] { return fetched() >= 3 || !player.running(); }, 180s)) << player.out() << player.err();
    ASSERT_TRUE(job->until(
        [&] {
            numbering.observe();
            return HasFailure() || fetched() >= 5 || !player.running();
        },
        60s));
    ASSERT_TRUE(player.running()) << player.out() << player.err();

    job->signal(SIGKILL);
    ASSERT_TRUE(job->wait().has_value());
    std::map<std::string, int64_t> last_before;
    for (auto const& [q, p] : numbering.observe())
        last_before[q] = p.last();
    ASSERT_EQ(last_before.size(), playlists.size());
    auto const maps_before = map_indexes("hd").size();

    job.emplace(dir, config(), std::vector<std::string>{}, "second");
    // Two segments of the restarted job in every playlist, behind the seam.
    ASSERT_TRUE(every_playlist(
        *job, [](auto const&, MediaPlaylist const& p) { return seam(p) && p.uris.size() >= *seam(p) + 2; }, 60s))
        << job->err();
    for (auto const& [q, p] : numbering.observe())
        EXPECT_EQ(p.first + static_cast<int64_t>(*seam(p)), last_before[q] + 1) << q;

    auto const played = player.wait(180s);
    ASSERT_TRUE(played.has_value()) << "the player did not finish";
    EXPECT_EQ(*played, 0) << player.out() << player.err();
    EXPECT_NE(player.out().find("\"fatal\":null"), std::string::npos) << player.out();

    job->signal(SIGKILL);
    ASSERT_TRUE(job->wait().has_value());
    for (auto const& [q, p] : numbering.observe()) {
        for (auto const& uri : p.uris) {
            fs::path const file = quality_dir(q) / uri;
            ASSERT_TRUE(fs::exists(file)) << file;
            std::string const format = file.extension() == ".vtt" ? "webvtt" : "null";
            EXPECT_EQ(output_of("ffmpeg -v error -nostdin -i '" + file.string() + "' -f " + format + " -y /dev/null"),
                      "")
                << file;
        }
        // The counters behind the maps' sequence column went on from where they stopped.
        auto const indexes = map_indexes(q);
        EXPECT_TRUE(std::adjacent_find(indexes.begin(), indexes.end(), std::greater_equal<>()) == indexes.end()) << q;
    }
    EXPECT_GT(map_indexes("hd").size(), maps_before);

    // The player went on loading the restarted job's segments.
    std::regex const request(R"("GET /hd/(\S+\.ts) )");
    bool loaded_new = false;
    std::istringstream requests(server.err());
    for (std::string line; std::getline(requests, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, request))
            continue;
        auto const number = numbering.number_of("hd", m[1]);
        loaded_new = loaded_new || (number && *number > last_before["hd"]);
    }
    EXPECT_TRUE(loaded_new) << server.err();
}

namespace {

// The demo ladder cut into 2 s segments below root and served by the live server.
std::string served_job(fs::path const& root, int port) {
    return R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
           hls_segments("hd", 2) + R"(
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
        hls {
            class HlsServer
            ip 127.0.0.1:)" +
           std::to_string(port) + R"(
        }
    }
)" + ladder_blocks({.gop = 50, .bitrate = 200000}) +
           "}\n";
}

}  // namespace

// The live server of a job killed and started again over the same folder lists the
// earlier run's segments with their numbers, and numbers on behind a discontinuity: ffmpeg
// reads the segments of both runs through it.
TEST(HlsServerRestartJob, KilledAndStartedAgainTheServerGoesOnNumbering) {
    TempDir dir;
    int const port = unused_port();
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/channel/demo/hd.m3u8";
    MediaPlaylist before;
    std::string before_text;
    {
        Tessaline first(dir, served_job(dir / "hls", port), {}, "first");
        ASSERT_TRUE(first.until(
            [&] {
                before_text = fetch(dir, url).body;
                before = media_playlist(before_text);
                return before.uris.size() >= 3;
            },
            60s))
            << first.err();
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
    }
    Tessaline second(dir, served_job(dir / "hls", port), {}, "second");
    MediaPlaylist after;
    std::string after_text;
    ASSERT_TRUE(second.until(
        [&] {
            after_text = fetch(dir, url).body;
            after = media_playlist(after_text);
            return seam(after) && after.uris.size() >= *seam(after) + 2;
        },
        60s))
        << second.err();
    for (size_t i = 0; i < before.uris.size(); ++i) {
        auto const number = after.number_of(before.uris[i]);
        ASSERT_TRUE(number) << before.uris[i] << "\n"
                            << before_text << "\n"
                            << after_text << "\n"
                            << read_file(dir / "hls/hd/hls.hlsindex") << second.err();
        EXPECT_EQ(*number, before.first + static_cast<int64_t>(i)) << before.uris[i];
    }
    EXPECT_GT(after.first + static_cast<int64_t>(*seam(after)), before.last());
    std::string const read = output_of("timeout 60 ffmpeg -v error -nostdin -live_start_index 0 -i '" + url + "' -t " +
                                       std::to_string(2 * (*seam(after) + 1)) + " -f null -; echo status $?");
    EXPECT_EQ(read, "status 0\n");
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.err();
}
