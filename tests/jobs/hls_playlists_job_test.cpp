// What the HLS playlists of whole jobs say, read by real players: a file job's playlists
// on disk and on the live server end with the presentation, so that ffmpeg reading them
// ends by itself with every segment; the masters offer the audio languages and the
// subtitles as renditions of the variant, which ffprobe reads through them and hls.js
// plays, on disk and on the server.

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"
#include "live_ladder.hpp"
#include "media_playlist.hpp"
#include "raw_http_helpers.hpp"

using namespace job_test;

namespace hls_playlists_test {

constexpr int input_seconds = 12;

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Every tag line of a master playlist holds each attribute name once.
void expect_no_attribute_twice(std::string const& master) {
    std::regex const name(R"re((?:^|,)([A-Z0-9-]+)=(?:"[^"]*"|[^,]*))re");
    for (auto const& line : lines_of(master)) {
        auto const colon = line.find(':');
        if (!line.starts_with("#EXT-X-") || colon == std::string::npos)
            continue;
        std::string const list = line.substr(colon + 1);
        std::set<std::string> seen;
        for (std::sregex_iterator it(list.begin(), list.end(), name), end; it != end; ++it)
            EXPECT_TRUE(seen.insert((*it)[1]).second) << (*it)[1] << " twice in " << line;
    }
}

// The renditions offered by a master: TYPE and LANGUAGE of each EXT-X-MEDIA line, by URI;
// and the URIs of its variant streams.
struct Master {
    std::map<std::string, std::string> renditions;
    std::vector<std::string> variants;
};

Master master_of(std::string const& text) {
    Master m;
    std::regex const media(R"re(#EXT-X-MEDIA:TYPE=(\w+),.*LANGUAGE="(\w+)".*URI="([^"]+)")re");
    auto const lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        if (std::regex_search(lines[i], match, media))
            m.renditions[match[3]] = std::string(match[1]) + " " + std::string(match[2]);
        else if (lines[i].starts_with("#EXT-X-STREAM-INF:") && i + 1 < lines.size())
            m.variants.push_back(lines[i + 1]);
    }
    return m;
}

// The streams ffprobe finds behind a master, with their languages, one "codec language"
// line each: the variant's own, then the renditions (the program lists the variant's
// streams again). ffmpeg reads WebVTT renditions only when told to be experimental, and
// then waits on a live subtitle playlist that holds no cue.
std::string const probe = "ffprobe -v error -show_entries stream=codec_name:stream_tags=language -of compact=p=0:nk=1";
std::string const probe_subtitles = probe + " -strict experimental";

// What ffprobe printed shows the variant's video and sound, English and German sound,
// and English subtitles when asked.
void expect_renditions(std::string const& probed, bool subtitles) {
    std::multiset<std::string> streams;
    for (auto const& line : lines_of(probed))
        if (!line.empty())
            streams.insert(std::regex_replace(line, std::regex(R"(\|)"), " "));
    EXPECT_EQ(streams.count("aac en"), 1u) << probed;
    EXPECT_EQ(streams.count("aac de"), 1u) << probed;
    EXPECT_EQ(streams.count("webvtt en"), subtitles ? 1u : 0u) << probed;
    EXPECT_GE(streams.count("h264"), 1u) << probed;
}

// The audio frames ffmpeg decodes from what a URL names, and its exit status, within a
// minute: a live playlist never ends for it.
std::pair<int, int> audio_frames(TempDir const& dir, std::string const& url) {
    auto const sums = dir / "frames.md5";
    std::string const out = output_of("timeout 60 ffmpeg -v error -nostdin -i '" + url +
                                      "' -map 0:a:0 -f framemd5 -y '" + sums.string() + "'; echo status $?");
    int frames = 0;
    for (auto const& line : lines_of(read_file(sums)))
        frames += !line.empty() && line[0] != '#';
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(status (\d+)\n$)")))
        return {frames, -1};
    return {frames, std::stoi(m[1])};
}

// Twelve seconds of H.264 (a key frame a second), a 440 Hz and an 880 Hz sound and
// English subtitles, as Matroska.
fs::path make_input(TempDir const& dir) {
    auto const subs = dir.write("subs.vtt",
                                "WEBVTT\n\n00:00.500 --> 00:01.500\none\n\n00:03.000 --> 00:04.500\nthree\n\n"
                                "00:09.000 --> 00:09.500\nfive\n");
    auto const input = dir / "in.mkv";
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-f lavfi -i sine=frequency=880:sample_rate=48000 -i " +
                           subs.string() + " -t " + std::to_string(input_seconds) +
                           " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -g 25 -sc_threshold 0 -bf 0 -c:a aac"
                           " -c:s webvtt -avoid_negative_ts disabled " +
                           input.string()));
    return input;
}

// The blocks of one HLS output of the streams en, de and subs: a transport-stream quality
// hd with the English sound, whose writer names the groups itself, an audio rendition in
// each language and the subtitles, all below root, each written every two seconds.
std::string rendition_blocks(fs::path const& root, std::string const& video, std::string const& en,
                             std::string const& de, std::string const& subs) {
    auto const aac = [&](std::string const& id, std::string const& stream, std::string const& language,
                         std::string const& name, bool is_default) {
        return "    " + id + " {\n        AACWriter#" + id + " {\n            root " + root.string() +
               "\n            stream " + stream +
               "\n            segment_length 2\n            alternative true\n            group_id aac\n"
               "            language " +
               language + "\n            name " + name + "\n" +
               (is_default ? "            default YES\n            autoselect YES\n" : "") + "        }\n    }\n";
    };
    return R"(
    ts {
        segments {
            class HlsWriter
            segment_length 2
            audio_group_id aac
            subtitles subs
            quality {
                id hd
                video )" +
           video + R"(
                audio )" +
           en + R"(
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
    }
    renditions { "@en|de|webvtt" "" }
)" + aac("en", en, "en", "English", true) +
           aac("de", de, "de", "Deutsch", false) + R"(
    webvtt {
        vtt {
            class HlsSubSaver
            docroot )" +
           root.string() + R"(
            segment_length 2
            quality {
                stream )" +
           subs + R"(
                id subs
                name English
                language en
            }
        }
    }
)";
}

// The file played once through the HLS output into the playlist writer keeping every
// segment, and with realtime into the live server too.
std::string file_job(fs::path const& input, fs::path const& root, bool realtime, int hls_port = 0) {
    std::string const playlists = R"(
        playlists {
            class M3U8Maker
            window_ms 2147483647
        }
)";
    std::string const outputs = "    disk {" + playlists + R"(    }
    live {
        hls {
            class HlsServer
            ip 127.0.0.1:)" + std::to_string(hls_port) +
                                R"(
        }
    }
)";
    return R"(
stream {
    main {
        input {
            class FileDemuxer
            uri )" +
           input.string() + R"(
            channel_name film
            stream_loop 1
            realtime )" +
           (realtime ? "1" : "0") + R"(
        }
        slices { class SyncGop }
        "@ts|renditions" ""
)" + (hls_port ? "        \"@disk|live\" \"\"\n    }\n" + outputs : playlists + "    }\n") +
           rendition_blocks(root, "input.v.0", "input.a.1", "input.a.2", "input.s.3") + "}\n";
}

// Every segment file below a rendition's folder, links left aside, relative to it.
std::set<std::string> segment_files(fs::path const& dir) {
    std::set<std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (!e.is_symlink() && e.is_regular_file() &&
            std::regex_match(e.path().filename().string(), std::regex(R"(\d{13}\.(ts|aac|vtt))")))
            out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// A file job's playlists end with it, each listing every segment written: ffmpeg reading a
// playlist ends by itself with the whole sound of the file, and ffprobe finds both
// languages and the subtitles through the master, which offers them as renditions.
TEST(HlsPlaylistsJob, AFileJobEndsItsPlaylistsWithEverySegmentAndItsMasterOffersTheRenditions) {
    TempDir dir;
    auto const input = make_input(dir);
    auto const root = dir / "hls";
    Tessaline job(dir, file_job(input, root, false));
    ASSERT_EQ(job.wait(120s), 0) << job.err();

    int const input_frames = audio_frames(dir, input.string()).first;
    ASSERT_GT(input_frames, input_seconds * 46);
    for (std::string const q : {"hd", "en", "de", "subs"}) {
        SCOPED_TRACE(q);
        auto const p = media_playlist(read_file(root / q / "manifest.m3u8"));
        EXPECT_TRUE(p.ended) << read_file(root / q / "manifest.m3u8");
        EXPECT_EQ(std::set<std::string>(p.uris.begin(), p.uris.end()), segment_files(root / q));
        EXPECT_NEAR(p.seconds, input_seconds, 0.15);
        if (q != "subs") {
            // Every segment read: all the sound of the file, to the frame of each segment's cut.
            auto const [frames, status] = audio_frames(dir, (root / q / "manifest.m3u8").string());
            EXPECT_EQ(status, 0);
            EXPECT_NEAR(frames, input_frames, 2 * static_cast<double>(p.uris.size()));
        }
    }

    std::string const master = read_file(root / "manifest.m3u8");
    auto const m = master_of(master);
    EXPECT_EQ(m.renditions, (std::map<std::string, std::string>{{"en/manifest.m3u8", "AUDIO en"},
                                                                {"de/manifest.m3u8", "AUDIO de"},
                                                                {"subs/manifest.m3u8", "SUBTITLES en"}}))
        << master;
    EXPECT_EQ(m.variants, std::vector<std::string>{"hd/manifest.m3u8"}) << master;
    expect_no_attribute_twice(master);
    expect_renditions(output_of("timeout 60 " + probe_subtitles + " '" + (root / "manifest.m3u8").string() + "'"),
                      true);
}

// The same file played in real time through the live server: ffmpeg reading a media
// playlist it serves ends by itself once the file has been played, and so does the job;
// ffprobe reading the master all along finds both languages and the subtitles.
TEST(HlsPlaylistsJob, TheServedPlaylistsOfAFileJobEndWithItAndTheMasterOffersTheRenditions) {
    TempDir dir;
    auto const input = make_input(dir);
    int const port = unused_port();
    Tessaline job(dir, file_job(input, dir / "hls", true, port));
    std::string const base = "http://127.0.0.1:" + std::to_string(port) + "/channel/film";
    auto const listed = [&](std::string const& q) { return media_playlist(fetch(dir, base + "/" + q + ".m3u8").body); };
    std::vector<std::string> const playlists{"hd", "en", "de", "subs"};
    // The players below must come while the file plays: at real time, two segments
    // listed leave eight seconds of it, unless the job sent the file faster.
    std::map<std::string, MediaPlaylist> seen;
    ASSERT_TRUE(job.until(
        [&] {
            return std::all_of(playlists.begin(), playlists.end(),
                               [&](std::string const& q) { return (seen[q] = listed(q)).uris.size() >= 2; });
        },
        60s))
        << job.err();
    for (auto const& [q, p] : seen)
        ASSERT_FALSE(p.ended) << q << ": the file was played to its end, " << p.seconds
                              << " s, when two segments were first listed\n"
                              << job.err();

    std::string const master = fetch(dir, base + ".m3u8").body;
    auto const m = master_of(master);
    EXPECT_EQ(m.renditions, (std::map<std::string, std::string>{{"/channel/film/en.m3u8", "AUDIO en"},
                                                                {"/channel/film/de.m3u8", "AUDIO de"},
                                                                {"/channel/film/subs.m3u8", "SUBTITLES en"}}))
        << master;
    EXPECT_EQ(m.variants, std::vector<std::string>{"/channel/film/hd.m3u8"}) << master;
    expect_no_attribute_twice(master);

    Child reader({"ffmpeg", "-v", "error", "-nostdin", "-i", base + "/de.m3u8", "-map", "0:a", "-f", "null", "-"},
                 dir.path(), "reader");
    Child prober({"sh", "-c", probe_subtitles + " '" + base + ".m3u8'"}, dir.path(), "prober");
    for (Child* tool : {&reader, &prober}) {
        auto const status = tool->wait(90s);
        ASSERT_TRUE(status.has_value()) << "the tool did not end";
        EXPECT_EQ(*status, 0) << tool->err() << job.err();
    }
    expect_renditions(prober.out(), true);
    EXPECT_EQ(job.wait(30s), 0) << job.err();
}

// Six seconds of noise in 400x300, H.264 without loss (a key frame a second) and a 440 Hz
// sound, as Matroska: a 2 s segment of it holds about 9 MB, more than the sockets between
// the server and a player hold at once.
fs::path make_heavy_input(TempDir const& dir) {
    auto const input = dir / "heavy.mkv";
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i color=c=gray:size=400x300:rate=25,noise=alls=100:allf=t+u "
                       "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -map 0 -map 1 "
                       "-c:v libx264 -preset ultrafast -qp 0 -g 25 -bf 0 -c:a aac " +
                           input.string()));
    return input;
}

// The file played once in real time into the live server: a quality hd with the sound and
// the sound alone as a rendition en, each cut every two seconds.
std::string heavy_file_job(fs::path const& input, fs::path const& root, int port) {
    return R"(
stream {
    main {
        input {
            class FileDemuxer
            uri )" +
           input.string() +
           R"(
            channel_name film
            stream_loop 1
            realtime 1
        }
        slices { class SyncGop }
        "@ts|en" ""
        hls {
            class HlsServer
            ip 127.0.0.1:)" +
           std::to_string(port) + R"(
        }
    }
    ts {
        segments {
            class HlsWriter
            segment_length 2
            audio_group_id aac
            quality {
                id hd
                video input.v.0
                audio input.a.1
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
    }
    en {
        AACWriter#en {
            root )" +
           root.string() +
           R"(
            stream input.a.1
            segment_length 2
            alternative true
            group_id aac
            language en
            name English
        }
    }
}
)";
}

// The file below root that a segment URI names.
std::string segment_content(fs::path const& root, std::string const& uri) {
    std::string const name = uri.substr(uri.rfind('/') + 1);
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == name)
            return read_file(e.path());
    return {};
}

// True once a connection to the port is refused: the server has stopped listening.
bool refused(int port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in const to = loopback(port);
    bool const no = ::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return no;
}

// When a file job ends, the live server finishes what it was asked before: a segment far
// larger than the sockets hold, asked by a reader too slow to take any of it before the
// end, comes whole, and so does a segment whose request was still arriving, once its last
// line comes; a reader that never reads is given up, and the job ends all the same. The
// end comes when the players that read both playlists have read them again and then
// fetch nothing for a while: the first playlist seen ended tells that the end has come,
// and the other, read last, releases it; the readers ask for their segments a moment
// later, as a player does once it has read the last playlist.
TEST(HlsPlaylistsJob, TheLiveServerAnswersWholeWhatItWasAskedBeforeAFileJobEnds) {
    TempDir dir;
    auto const input = make_heavy_input(dir);
    auto const root = dir / "hls";
    int const port = unused_port();
    Tessaline job(dir, heavy_file_job(input, root, port));
    std::string const base = "http://127.0.0.1:" + std::to_string(port) + "/channel/film/";
    std::map<std::string, MediaPlaylist> last;
    std::string text;
    auto const read = [&](std::string const& q) {
        text = fetch(dir, base + q + ".m3u8").body;
        return last[q] = media_playlist(text);
    };
    std::string ended;
    ASSERT_TRUE(job.until(
        [&] {
            for (std::string const q : {"hd", "en"})
                if (read(q).ended && !last["hd"].uris.empty() && !last["en"].uris.empty())
                    return !(ended = q).empty();
            return false;
        },
        60s))
        << job.err();
    std::smatch tag;
    ASSERT_TRUE(std::regex_search(text, tag, std::regex(R"(#EXT-X-TARGETDURATION:(\d+))"))) << text;
    std::chrono::milliseconds const target = std::chrono::seconds(std::stoi(tag[1]));
    read(ended == "hd" ? "en" : "hd");
    std::this_thread::sleep_for(target / 4);

    std::string const big = last["hd"].uris.front();
    std::string const small = last["en"].uris.front();
    auto const get = [](std::string const& uri) { return "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"; };
    RawClient slow(port);
    RawClient never(port);
    RawClient arriving(port);
    ASSERT_TRUE(slow.send(get(big) + "\r\n"));
    ASSERT_TRUE(never.send(get(big) + "\r\n"));
    ASSERT_TRUE(arriving.send(get(small)));
    ASSERT_TRUE(wait_for([&] { return refused(port); })) << job.err();

    auto const none = [] { return false; };
    ASSERT_TRUE(arriving.send("\r\n"));
    auto const whole = slow.answers(1, none);
    auto const rest = arriving.answers(1, none);
    ASSERT_EQ(whole.size(), 1u) << job.err();
    EXPECT_EQ(whole[0].status, 200);
    EXPECT_GT(whole[0].body.size(), 8'000'000u);
    EXPECT_TRUE(whole[0].body == segment_content(root / "hd", big)) << "the segment differs from its file";
    ASSERT_EQ(rest.size(), 1u) << job.err();
    EXPECT_EQ(rest[0].status, 200);
    EXPECT_EQ(rest[0].header("Connection"), "close");
    EXPECT_TRUE(rest[0].body == segment_content(root / "en", small)) << "the segment differs from its file";

    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_NE(job.err().find("connections given up, nothing moved for 1000 ms: 1"), std::string::npos) << job.err();
}

// A live channel: the demo ladder into the HLS output with both languages (the one sound,
// written twice) and subtitles encoded from nothing, below hls, and the live server.
std::string live_job(fs::path const& root, int hls_port) {
    return R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
           R"(
        "@video|sound|text" ""
        slices { class SyncGop }
        "@ts|renditions" ""
        "@disk|live" ""
    }
    disk { playlists { class M3U8Maker } }
    live {
        hls {
            class HlsServer
            ip 127.0.0.1:)" +
           std::to_string(hls_port) + R"(
        }
    }
    text {
        enc_s {
            class SEncoder
            codec webvtt
        }
    }
)" + ladder_blocks({.gop = 50, .bitrate = 200000}) +
           rendition_blocks(root, "enc_v", "enc_a", "enc_a", "enc_s") + "}\n";
}

// hls.js plays the live master with its renditions, from disk and from the server at once,
// and ffprobe finds both languages through each.
TEST(HlsPlaylistsJob, HlsJsPlaysTheRenditionsMasterOnDiskAndOnTheServer) {
    TempDir dir;
    int const hls_port = unused_port();
    Tessaline job(dir, live_job(dir / "hls", hls_port));
    std::string const served = "http://127.0.0.1:" + std::to_string(hls_port) + "/channel/demo";
    ASSERT_TRUE(job.until(
        [&] {
            return media_playlist(fetch(dir, served + "/subs.m3u8").body).uris.size() >= 3 &&
                   media_playlist(read_file(dir / "hls/subs/manifest.m3u8")).uris.size() >= 3;
        },
        90s))
        << job.err();

    int const folder_port = unused_port();
    Child folder(
        {TESSALINE_SOURCE_DIR "/tests/browser/serve-folder", std::to_string(folder_port), (dir / "hls").string()},
        dir.path(), "folder");
    std::string const on_disk = "http://127.0.0.1:" + std::to_string(folder_port) + "/manifest.m3u8";
    ASSERT_TRUE(folder.until([&] { return fetch(dir, on_disk).status == 200; }, 60s)) << folder.err();
    expect_no_attribute_twice(read_file(dir / "hls/manifest.m3u8"));
    expect_no_attribute_twice(fetch(dir, served + ".m3u8").body);

    Child disk_player({TESSALINE_SOURCE_DIR "/tests/browser/run-player", on_disk, "16"}, dir.path(), "disk-player");
    Child server_player({TESSALINE_SOURCE_DIR "/tests/browser/run-player", served + ".m3u8", "16"}, dir.path(),
                        "server-player");
    for (std::string const& master : {on_disk, served + ".m3u8"})
        expect_renditions(output_of("timeout 60 " + probe + " '" + master + "'"), false);
    for (Child* player : {&disk_player, &server_player}) {
        auto const status = player->wait(240s);
        ASSERT_TRUE(status.has_value()) << "the player did not finish";
        EXPECT_EQ(*status, 0) << player->out() << player->err();
        EXPECT_NE(player->out().find("\"fatal\":null"), std::string::npos) << player->out();
    }
    // The players took the alternative sound and the subtitles through the master.
    EXPECT_NE(folder.err().find("GET /en/"), std::string::npos) << folder.err();
    EXPECT_TRUE(job.running()) << job.err();
}

// A copy channel's master names its video codec too, from whatever form the source's
// parameter sets come in: a transport stream's (three-byte start codes), an MP4's avcC
// record, HEVC's. A strict player takes a variant without it for sound only.
TEST(HlsPlaylistsJob, TheMasterOfACopyChannelNamesEveryCodecOfItsSegments) {
    struct Case {
        char const* what;
        char const* file;
        char const* video;
        char const* codecs;
    } const cases[] = {
        {"H.264 High 3.1 in MPEG-TS", "in.ts", "-c:v libx264 -preset veryfast -profile:v high -level 3.1",
         "avc1.64001f,mp4a.40.2"},
        {"H.264 Main 3.0 in MP4", "in.mp4", "-c:v libx264 -preset veryfast -profile:v main -level 3.0",
         "avc1.4d401e,mp4a.40.2"},
        {"HEVC Main 3.1 in MPEG-TS", "in-hevc.ts", "-c:v libx265 -x265-params log-level=error:level-idc=31",
         "hvc1.1.4.L93.B01,mp4a.40.2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const input = dir / c.file;
        ASSERT_TRUE(ffmpeg(dir, std::string("-f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i "
                                            "sine=sample_rate=48000 -t 2 -g 25 ") +
                                    c.video + " -c:a aac " + input.string()));
        auto const root = dir / "hls";
        Tessaline job(dir, R"(
stream {
    main {
        input {
            class SimpleDemuxer
            uri )" + input.string() +
                               R"(
            streamname "{{type}}{{#}}"
        }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 1
            quality {
                id hd
                video v0
                audio a0
            }
        }
        files {
            class FileHlsSaver
            docroot )" + root.string() +
                               R"(
        }
        playlists { class M3U8Maker }
    }
}
)");
        ASSERT_EQ(job.wait(), 0) << job.err();
        std::string const master = read_file(root / "manifest.m3u8");
        EXPECT_NE(master.find(std::string("CODECS=\"") + c.codecs + "\""), std::string::npos) << master;
    }
}

}  // namespace hls_playlists_test
