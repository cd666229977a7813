// Whole live-transcoder jobs run through the tessaline program: HLS segments, playlists
// and the files beside them, checked with ffprobe and ffmpeg.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"

using namespace job_test;

namespace {

std::vector<std::string> lines_of(std::string const& text, char const* end = "\r\n") {
    std::vector<std::string> lines;
    size_t const step = std::strlen(end);
    for (size_t at = 0, next; at < text.size(); at = next + step) {
        next = text.find(end, at);
        if (next == std::string::npos)
            next = text.size();
        lines.push_back(text.substr(at, next - at));
    }
    return lines;
}

struct Segment {
    double extinf;
    std::string name;
};

// The segments a media playlist lists, in order; empty while it does not exist.
std::vector<Segment> segments_of(fs::path const& playlist) {
    std::vector<Segment> out;
    std::optional<double> extinf;
    for (auto const& line : lines_of(read_file(playlist))) {
        if (line.starts_with("#EXTINF:"))
            extinf = std::stod(line.substr(8));
        else if (!line.empty() && line[0] != '#' && extinf)
            out.push_back({*extinf, line});
    }
    return out;
}

// The flags of the video packets of a segment file, one entry per packet.
std::vector<std::string> video_packet_flags(fs::path const& file) {
    std::vector<std::string> flags;
    for (auto const& line :
         lines_of(output_of("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" +
                            file.string() + "'"),
                  "\n"))
        if (!line.empty())
            flags.push_back(line);
    return flags;
}

// Every segment of the quality holds H.264 and AAC, starts with a key frame, decodes
// without a complaint and lasts what its EXTINF says, within one frame (and the tenth of a second EXTINF shows).
void check_quality(fs::path const& dir, double frame_s) {
    auto const segments = segments_of(dir / "manifest.m3u8");
    ASSERT_FALSE(segments.empty()) << dir;
    for (auto const& s : segments) {
        fs::path const file = dir / s.name;
        EXPECT_TRUE(std::regex_match(s.name, std::regex(R"(\d{4}/\d\d/\d\d/\d{13}\.ts)"))) << s.name;
        auto const flags = video_packet_flags(file);
        ASSERT_FALSE(flags.empty()) << file;
        EXPECT_EQ(flags.front()[0], 'K') << file;
        EXPECT_LE(std::abs(flags.size() * frame_s - s.extinf), frame_s + 0.05) << file;
        EXPECT_EQ(output_of("ffmpeg -v error -nostdin -i '" + file.string() + "' -f null -"), "") << file;
        EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file.string() + "'"),
                  "h264\naac\n\nh264\naac\n")  // the program's streams, then the file's
            << file;
    }
}

// The kinds of stream (codec, width and height) ffprobe sees behind the master playlist.
std::set<std::string> master_streams(fs::path const& master) {
    std::set<std::string> streams;
    for (auto const& line :
         lines_of(output_of("ffprobe -v error -show_entries stream=codec_name,width,height -of compact '" +
                            master.string() + "'"),
                  "\n"))
        if (line.starts_with("stream|"))
            streams.insert(line);
    return streams;
}

// Ten seconds of pictures and sound in MPEG-TS, key frames a second apart.
fs::path make_ten_second_input(TempDir const& dir) {
    auto const input = dir / "in.ts";
    EXPECT_EQ(output_of("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                        "sine=sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast -g 25 -c:a aac -f mpegts '" +
                        input.string() + "'"),
              "");
    return input;
}

// A file job writing one quality "q" of 4 s segments, its playlist and fragments map
// below root.
std::string file_hls_job(fs::path const& input, fs::path const& root) {
    return R"(
stream {
    main {
        input {
            class SimpleDemuxer
            uri )" +
           input.string() +
           R"(
        }
)" + hls_segments("q", 4) +
           R"(
        files {
            class FileHlsSaver
            docroot )" +
           root.string() +
           R"(
        }
        playlists { class M3U8Maker }
    }
    video {
        dec_v { class VDecoder }
        enc_v {
            class VEncoder
            codec libx264
            options {
                gop 40
                g 40
                sc_threshold 0
                preset ultrafast
            }
        }
    }
    sound {
        dec_a { class ADecoder }
        resample {
            class AudioResampler
            options {
                sampleformat fltp
            }
        }
        enc_a {
            class AEncoder
            codec aac
        }
    }
}
)";
}

TEST(HlsJob, DemoJobWritesPlayableHlsWithinThirtySeconds) {
    TempDir dir;
    std::string config = read_file(TESSALINE_SOURCE_DIR "/examples/live-hls.info");
    auto const root = dir / "hls";
    config = std::regex_replace(config, std::regex(R"(docroot hls\b)"), "docroot " + root.string());
    config = std::regex_replace(config, std::regex(R"(cached_config \S+)"),
                                "cached_config " + (dir / "cache.info").string());
    Tessaline job(dir, config);
    auto const started = Clock::now();
    bool const written = job.until(
        [&] {
            return segments_of(root / "hd/manifest.m3u8").size() >= 2 &&
                   segments_of(root / "sd/manifest.m3u8").size() >= 2 &&
                   lines_of(read_file(root / "manifest.m3u8")).size() == 6;
        },
        time_bound(45s));
    ASSERT_TRUE(written) << job.err();
    EXPECT_LT(Clock::now() - started, time_bound(30s));
    job.signal(SIGINT);
    EXPECT_EQ(job.wait(), 0) << job.err();
    // The demo scales with current modules only: no deprecation warning at its start.
    EXPECT_EQ(job.err().find("deprecated"), std::string::npos) << job.err();

    std::string const master_text = read_file(root / "manifest.m3u8");
    EXPECT_TRUE(master_text.ends_with("\r\n"));
    auto const master = lines_of(master_text);
    ASSERT_EQ(master.size(), 6u);
    EXPECT_EQ(master[0], "#EXTM3U");
    EXPECT_EQ(master[1], "#EXT-X-VERSION:3");
    std::vector<std::string> variants{master[3], master[5]};
    std::sort(variants.begin(), variants.end());
    EXPECT_EQ(variants, std::vector<std::string>({"hd/manifest.m3u8", "sd/manifest.m3u8"}));
    EXPECT_EQ(master_streams(root / "manifest.m3u8"),
              std::set<std::string>({"stream|codec_name=aac", "stream|codec_name=h264|width=1280|height=720",
                                     "stream|codec_name=h264|width=640|height=360"}));
    check_quality(root / "hd", 0.04);
    check_quality(root / "sd", 0.04);
    // Both qualities hold the same segment times.
    auto hd = segments_of(root / "hd/manifest.m3u8");
    auto sd = segments_of(root / "sd/manifest.m3u8");
    ASSERT_EQ(hd.size(), sd.size());
    for (size_t i = 0; i < hd.size(); ++i)
        EXPECT_EQ(hd[i].name, sd[i].name);

    // As a player reads it: every stream of both qualities, from the first listed segment
    // to the end of the last. A job stopped by a signal leaves its playlists live, and a
    // reader of a live playlist waits at its end for the next segment of each quality, so
    // the reading goes through ended copies of the playlists.
    double listed_s = 0;
    for (auto const& s : hd)
        listed_s += s.extinf;
    for (char const* quality : {"hd", "sd"})
        write_file(root / quality / "ended.m3u8", read_file(root / quality / "manifest.m3u8") + "#EXT-X-ENDLIST\r\n");
    write_file(root / "ended.m3u8", std::regex_replace(master_text, std::regex("manifest\\.m3u8"), "ended.m3u8"));
    EXPECT_EQ(output_of("timeout 120 ffmpeg -v error -nostdin -i '" + (root / "ended.m3u8").string() + "' -map 0 -t " +
                        std::to_string(listed_s - 0.5) + " -f null -; echo status $?"),
              "status 0\n");
    expect_every_module_in_place(job.err());
}

// A file read as fast as the job goes, re-encoded with a key frame every 1.6 s: segments
// close at the first key frame past 4 s, the last one at the end of the input, and the
// end of the input ends the job.
TEST(HlsJob, FileJobEndsWithItsInputAndCutsAtKeyFrames) {
    TempDir dir;
    auto const input = make_ten_second_input(dir);
    auto const root = dir / "hls";
    Tessaline job(dir, file_hls_job(input, root));
    EXPECT_EQ(job.wait(), 0) << job.err();
    auto const segments = segments_of(root / "q/manifest.m3u8");
    ASSERT_EQ(segments.size(), 3u) << read_file(root / "q/manifest.m3u8");
    EXPECT_EQ(segments[0].extinf, 4.8);
    EXPECT_EQ(segments[1].extinf, 4.8);
    EXPECT_EQ(segments[2].extinf, 0.4);
    check_quality(root / "q", 0.04);

    // The fragments map lists every segment with its exact duration and counter.
    auto const map = lines_of(read_file(root / "q/fragments.map"), "\n");
    ASSERT_EQ(map.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        std::istringstream line(map[i]);
        std::string time, duration, path, sequence;
        line >> time >> duration >> path >> sequence;
        EXPECT_EQ(path, (root / "q" / segments[i].name).string());
        EXPECT_EQ(sequence, std::to_string(i));
        EXPECT_EQ(std::round(std::stod(duration) / 100) / 10, segments[i].extinf);
    }
    EXPECT_EQ(fs::read_symlink(root / "q/current.ts"), root / "q" / segments[2].name);
}

// A job killed between the renames of a map append leaves the map under its aside
// name (the digits of a segment time, ".map"); the next job takes the newest such
// file back, so the map keeps its lines.
TEST(HlsJob, AMapLeftAsideByAKilledJobIsTakenBack) {
    TempDir dir;
    auto const input = make_ten_second_input(dir);
    auto const root = dir / "hls";
    fs::create_directories(root / "q");
    std::string const kept = "1000 4000 " + (root / "q/1000.ts").string() + " 0 \n";
    write_file(root / "q/900.map", "900 100 " + (root / "q/900.ts").string() + " 0 \n");
    write_file(root / "q/1000.map", "900 100 " + (root / "q/900.ts").string() + " 0 \n" + kept);
    fs::last_write_time(root / "q/900.map", fs::file_time_type::clock::now() - std::chrono::hours(1));
    Tessaline job(dir, file_hls_job(input, root));
    EXPECT_EQ(job.wait(), 0) << job.err();
    auto const map = lines_of(read_file(root / "q/fragments.map"), "\n");
    ASSERT_EQ(map.size(), 5u) << read_file(root / "q/fragments.map");
    EXPECT_EQ(map[1] + "\n", kept);
    EXPECT_FALSE(fs::exists(root / "q/1000.map"));
    EXPECT_TRUE(fs::exists(root / "q/900.map")) << "only the newest is taken back";
    EXPECT_NE(job.err().find((root / "q/fragments.map").string() + " was left as " + (root / "q/1000.map").string()),
              std::string::npos)
        << job.err();
}

// A live job whose docroot is removed while it runs: the next segment makes the folder
// again, one warning says so, and no playlist (on disk, or of the HLS server) lists a
// segment that is gone, while the numbering goes on.
TEST(HlsJob, RemovedDocrootIsMadeAgainAndThePlaylistsListOnlyWhatIsThere) {
    TempDir dir;
    auto const root = dir / "hls";
    MonitoredJob job(dir, R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
                              hls_segments("hd", 1) + R"(
        files {
            class FileHlsSaver
            docroot )" + root.string() +
                              R"(
        }
        "@disk|served" ""
    }
    disk {
        playlists {
            class M3U8Maker
            window_ms 60000
        }
    }
    served {
        hls {
            class HlsServer
            ip 127.0.0.1:0
        }
    }
)" + ladder_blocks() + R"(
}
)");
    auto& tessaline = job.job();
    // The files a playlist lists, below the quality's folder; the HLS server's URIs end
    // in the segment's time, from which the saver's fan-out of folders follows.
    auto const on_disk = [&] {
        std::vector<fs::path> files;
        for (auto const& s : segments_of(root / "hd/manifest.m3u8"))
            files.push_back(root / "hd" / s.name);
        return files;
    };
    auto const served = [&] {
        std::vector<fs::path> files;
        std::istringstream in(job.fetch("module/hls/channel/demo/hd.m3u8").body);
        for (std::string line; std::getline(in, line);) {
            static std::regex const uri(R"((\d{4})(\d\d)(\d\d)\d{5}\.ts)");
            std::smatch m;
            if (!line.starts_with("#") && std::regex_search(line, m, uri))
                files.push_back(root / "hd" / m.str(1) / m.str(2) / m.str(3) / m.str(0));
        }
        return files;
    };
    auto const all_there = [](std::vector<fs::path> const& files) {
        return !files.empty() && std::all_of(files.begin(), files.end(), [](auto const& f) { return fs::exists(f); });
    };
    auto const ended = [&] { return !tessaline.running(); };
    ASSERT_TRUE(wait_for([&] { return ended() || (on_disk().size() >= 3 && served().size() >= 3); }, 60s))
        << tessaline.err();
    ASSERT_FALSE(ended()) << tessaline.err();
    auto const before = on_disk();

    // Moved aside before it is deleted, so that the whole tree is gone at one instant:
    // deleted in place, file by file, a segment indexed half-way through is lost a turn
    // later and told by a second warning of its own.
    fs::rename(root, dir / "hls.removed");
    fs::remove_all(dir / "hls.removed");
    bool const recovered = wait_for(
        [&] {
            return ended() || (fs::exists(root / "manifest.m3u8") && all_there(on_disk()) && all_there(served()) &&
                               on_disk().back() != before.back());
        },
        time_bound(20s));
    ASSERT_FALSE(ended()) << tessaline.err();
    EXPECT_TRUE(recovered) << read_file(root / "hd/manifest.m3u8") << tessaline.err();
    // A few segments later: still one warning of the saver, and the numbering went on.
    auto const after = on_disk();
    ASSERT_TRUE(wait_for([&] { return ended() || segments_of(root / "hd/manifest.m3u8").size() >= after.size() + 3; }))
        << tessaline.err();
    EXPECT_TRUE(all_there(on_disk()));
    EXPECT_TRUE(all_there(served()));
    std::string const log = tessaline.err();
    EXPECT_EQ(count(log, "[WARNING] {files} docroot " + root.string() + " is gone: made again"), 1u) << log;
    EXPECT_EQ(count(log, "[WARNING] {playlists} segment files below " + root.string() + " are gone"), 1u) << log;
    EXPECT_EQ(count(log, "[WARNING] {hls} segment files of demo/hd are gone"), 1u) << log;
    static std::regex const sequence("#EXT-X-MEDIA-SEQUENCE:(\\d+)");
    std::smatch m;
    std::string const playlist = read_file(root / "hd/manifest.m3u8");
    ASSERT_TRUE(std::regex_search(playlist, m, sequence)) << playlist;
    EXPECT_GT(std::stoi(m.str(1)), static_cast<int>(before.size()));

    tessaline.signal(SIGTERM);
    EXPECT_EQ(tessaline.wait(), 0) << tessaline.err();
}

}  // namespace
