// The example jobs users copy (examples/*.info), each run as a user runs it: the file is
// read as it stands and only what a test must change is replaced (folders into a
// temporary one, ports, the input made here by ffmpeg, durations through the example's
// own keys). What the job makes is checked with the clients the example names: ffprobe
// and ffmpeg on segments and playlists, ffmpeg and curl on the MPEG-TS stream, ffmpeg
// and rtmpdump on RTMP, openssl with the key server's keys, hls.js in a browser.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "../tessaline/key_server.hpp"
#include "dropped_gops.hpp"
#include "examples_helpers.hpp"
#include "inputs_job_helpers.hpp"
#include "scte_ts.hpp"
#include "small_disk.hpp"
#include "tessaline/jobstop.hpp"
#include "working_dir.hpp"

namespace examples_test {

// Every file of examples/ and the test that runs it (a parameterised test by its
// pattern's prefix).
std::map<std::string, std::string> const example_tests{
    {"live-hls.info", "HlsJob.DemoJobWritesPlayableHlsWithinThirtySeconds"},
    {"live-udp-hls.info", "Sources/SourceReturnJob.LadderIsBackOnTheAirWithinTwoSegments/"},
    {"live-udp-fill-hls.info",
     "Pauses/FilledSourceReturnJob.TheGapIsFilledOnTimeAndTheProgrammeIsBackWithinTwoSegments/"},
    {"file-hls.info", "FileHlsExample.PublishesTheWholeFileInEndedPlaylistsThatPlayersReadToTheEnd"},
    {"udp-mpegts-http.info", "UdpMpegTsHttpExample.PlayersOfTheHttpStreamGetTheSourcesPacketsFromAKeyFrameOn"},
    {"rtmp-play-file.info", "RtmpPlayFileExample.PlayersGetTheFileAsOneEndlessStream"},
    {"hls-aes-rotating.info", "HlsAesRotatingExample.SegmentsDecryptWithTheKeyInForceAtTheirTimeAndOnlyWithIt"},
    {"hls-renditions.info", "HlsRenditionsExample.OnDiskTheMasterOffersBothLanguagesAndTheSubtitlesToTheEnd"},
    {"record-live.info", "RecordLiveExample.TheRecordingIsMpegTsFromAKeyFrameOnWithTheSourcesPackets"},
    {"dash.info", "DashExample.EveryRepresentationPlaysLiveAndToTheEndAfterTheStop"},
    {"cue-blackout-hls.info", "CueBlackoutHlsExample.TheBreakIsBlackAndTaggedAtTheSegmentsThatStartAndEndIt"},
    {"subtitles-burn-hls.info", "SubtitlesBurnHlsExample.EachSubtitleIsInThePicturesOfItsWindowAndNowhereElse"},
    {"guide-blackout-hls.info", "GuideBlackoutHlsExample.TheRestrictedProgrammeIsBlackForItsLengthBetweenFreeOnes"},
    {"hls-table.info", "HlsTableExample.TheSchemaLoadsAndEverySegmentOnDiskIsOneRowOfTheTable"},
    {"hls-table.sql", "HlsTableExample.TheSchemaLoadsAndEverySegmentOnDiskIsOneRowOfTheTable"},
    {"hw-ladder-hls.info", "HwLadderHlsExample.OnTheStandInBothQualitiesHoldEveryPictureOfTheFileEveryPlane"},
    {"analysis-hls.info", "AnalysisHlsExample.TheAnalysersAnswerTheirCommandsWhileTheChannelIsEncoded"},
    {"dtmf-blackout-hls.info", "DtmfBlackoutHlsExample.TheKeyedBreakIsMarkedByTheScheduleBlackAndTagged"},
    {"pushed-marks-hls.info", "PushedMarksHlsExample.TheBreakPushedToTheMonitorIsBlackAndTagged"},
    {"logo-overlay-hls.info", "LogoOverlayHlsExample.TheLogoIsInItsCornerOfEveryPictureOfBothQualitiesEveryPlane"},
};

TEST(Examples, EveryExampleIsRunByATestThatExists) {
    std::set<std::string> files;
    for (auto const& e : fs::directory_iterator(examples_dir))
        files.insert(e.path().filename().string());
    std::set<std::string> listed;
    for (auto const& [file, test] : example_tests)
        listed.insert(file);
    EXPECT_EQ(files, listed) << "each file of examples/ needs a test that runs it, named here";

    std::set<std::string> registered;
    auto const& tests = *testing::UnitTest::GetInstance();
    for (int s = 0; s < tests.total_test_suite_count(); ++s) {
        auto const& suite = *tests.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t)
            registered.insert(std::string(suite.name()) + "." + suite.GetTestInfo(t)->name());
    }
    for (auto const& [file, test] : example_tests) {
        std::string const& prefix = test;
        EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                                [&](std::string const& name) { return name.starts_with(prefix); }))
            << file << ": no test " << test;
    }
}

// The first video packet of a file is a key frame.
bool starts_with_key_frame(TempDir const& dir, fs::path const& file) {
    auto const flags = text_lines(run_tool(dir, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "packet=flags", "-of", "csv=p=0", file.string()})
                                      .out);
    return !flags.empty() && flags.front().starts_with("K");
}

// The decoding times of the packets of the first stream of a type, in order.
std::vector<double> packet_times(TempDir const& dir, fs::path const& file, std::string const& type) {
    std::vector<double> out;
    for (auto const& line :
         text_lines(run_tool(dir, {"ffprobe", "-v", "error", "-select_streams", type + ":0", "-show_entries",
                                   "packet=dts_time", "-of", "csv=p=0", file.string()})
                        .out))
        out.push_back(std::stod(line));
    return out;
}

// ---------------------------------------------------------------------------------
// file-hls.info

TEST(FileHlsExample, PublishesTheWholeFileInEndedPlaylistsThatPlayersReadToTheEnd) {
    TempDir dir;
    constexpr int seconds = 14;
    // The qualities are made small and fast, the film of the size of the smaller one: the
    // larger is its double and is compared with the film scaled back.
    auto const film = make_film(dir, "film.mp4", seconds, 160, 90, 25);
    auto const vod = dir / "vod";
    Tessaline job(dir, small_file_example(film, vod));
    ASSERT_EQ(job.wait(time_bound(120s)), 0) << job.err();

    std::vector<std::string> variants;
    auto const master = text_lines(read_file(vod / "manifest.m3u8"));
    for (size_t i = 0; i + 1 < master.size(); ++i)
        if (master[i].starts_with("#EXT-X-STREAM-INF:"))
            variants.push_back(master[i + 1]);
    std::sort(variants.begin(), variants.end());
    EXPECT_EQ(variants, std::vector<std::string>({"hd/manifest.m3u8", "sd/manifest.m3u8"}));

    for (auto const& [quality, size] : {std::pair{"hd", "320x180"}, {"sd", "160x90"}}) {
        SCOPED_TRACE(quality);
        fs::path const playlist = vod / quality / "manifest.m3u8";
        auto const p = media_playlist(read_file(playlist));
        EXPECT_TRUE(p.ended);
        EXPECT_EQ(std::set<std::string>(p.uris.begin(), p.uris.end()), segment_files(vod / quality));
        EXPECT_NEAR(p.seconds, seconds, 0.15);
        for (auto const& uri : p.uris) {
            fs::path const segment = vod / quality / uri;
            EXPECT_EQ(streams_of(dir, segment.string()), std::vector<std::string>({std::string("h264 ") + size, "aac"}))
                << uri;
            EXPECT_TRUE(starts_with_key_frame(dir, segment)) << uri;
            EXPECT_EQ(read_through(dir, segment.string()).err, "") << uri;
        }
        // Every picture of the file, in order, each plane close to the file's.
        auto const pictures = pictures_against(dir, playlist.string(), "0:v:0", film, 160, 90);
        EXPECT_EQ(pictures.pictures, seconds * 25);
        for (auto const& [plane, db] : pictures.planes)
            EXPECT_GT(db, 30) << plane;
        EXPECT_GT(pictures.worst, 30);
        // Both channels of the sound, each with its own tone.
        expect_film_tones(dir, playlist.string());
    }
    // A player of the master reads every segment of both qualities and ends by itself.
    auto const played = read_through(dir, (vod / "manifest.m3u8").string());
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// udp-mpegts-http.info

TEST(UdpMpegTsHttpExample, PlayersOfTheHttpStreamGetTheSourcesPacketsFromAKeyFrameOn) {
    TempDir dir;
    // Long enough to be on the air through the job's start and the players' reading;
    // sent once, as the example says (ffmpeg's own loop loses a packet at each turn).
    auto const source = make_film(dir, "in.ts", 30, 320, 180, 25);
    int const udp = tessaline_test::free_udp_port();
    int const http = unused_port();
    std::string const stream_url = "http://127.0.0.1:" + std::to_string(http) + "/stream";
    // The feed the example names, sent before the job listens: a live source is on the
    // air whether or not anyone takes it.
    Child const feed = udp_feed(dir, source, udp);
    Tessaline job(dir,
                  changed_example("udp-mpegts-http.info",
                                  {{R"(\buri udp://127\.0\.0\.1:5000\b)", "uri udp://127.0.0.1:" + std::to_string(udp)},
                                   {R"(\baddr 127\.0\.0\.1:8090\b)", "addr 127.0.0.1:" + std::to_string(http)}}));
    ASSERT_TRUE(job.until([&] { return fetch(dir, stream_url).body == "live\n"; }, 60s)) << job.err();

    Viewer viewer(dir, stream_url + "/live");
    auto const relayed = dir / "relayed.ts";
    auto const player = run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-i", stream_url + "/live", "-t", "8", "-c",
                                       "copy", "-y", relayed.string()});
    EXPECT_EQ(player.status, 0) << player.err;
    EXPECT_EQ(player.err, "");
    EXPECT_EQ(streams_of(dir, relayed.string()), std::vector<std::string>({"h264 320x180", "aac"}));
    EXPECT_TRUE(starts_with_key_frame(dir, relayed));
    EXPECT_EQ(read_through(dir, relayed.string()).err, "");
    auto const times = packet_times(dir, relayed, "v");
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.back() - times.front(), 7.5);
    // Relayed, not transcoded: the source's very packets, in its order.
    for (std::string const type : {"v", "a"}) {
        auto const got = packet_hashes(dir, relayed, type);
        EXPECT_GT(got.size(), 150u) << type;
        EXPECT_TRUE(runs_on_in_a_loop(got, packet_hashes(dir, source, type))) << type;
    }

    // A second player on the same stream at the same time: one endless MPEG-TS answer.
    ASSERT_TRUE(viewer.answered()) << job.err();
    EXPECT_TRUE(viewer.headers()->starts_with("HTTP/1.0 200 Ok\r\n")) << *viewer.headers();
    EXPECT_NE(viewer.headers()->find("Content-Type: video/mpegts\r\n"), std::string::npos) << *viewer.headers();
    ASSERT_TRUE(viewer.until([&] { return viewer.body().size() >= 188 * 1000; })) << job.err();
    std::string const bytes = viewer.body();
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188)
        ASSERT_EQ(bytes[at], '\x47') << "no transport packet at byte " << at;
    EXPECT_TRUE(job.running()) << job.err();
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// record-live.info

// The format of a file as ffprobe names it.
std::string format_of(TempDir const& dir, fs::path const& file) {
    auto const lines = text_lines(run_tool(dir, {"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                                 "csv=p=0", file.string()})
                                      .out);
    return lines.empty() ? "" : lines.front();
}

TEST(RecordLiveExample, TheRecordingIsMpegTsFromAKeyFrameOnWithTheSourcesPackets) {
    TempDir dir;
    // A key frame every second; sent from before the job starts, so that the job joins it
    // in the middle of a GOP.
    auto const source = make_film(dir, "in.ts", 20, 320, 180, 25);
    int const udp = tessaline_test::free_udp_port();
    Child const feed = udp_feed(dir, source, udp);
    auto const rec = dir / "rec.ts";
    Tessaline job(dir, changed_example("record-live.info", {{R"(\buri udp://127\.0\.0\.1:5000\b)",
                                                             "uri udp://127.0.0.1:" + std::to_string(udp)},
                                                            {R"(\buri rec\.ts\b)", "uri " + rec.string()}}));
    // Six seconds of the source after the recording began.
    std::optional<Clock::time_point> began;
    ASSERT_TRUE(job.until(
        [&] {
            if (!began && fs::exists(rec))
                began = Clock::now();
            return began && Clock::now() - *began >= 6s;
        },
        60s))
        << job.err();
    job.signal(SIGTERM);
    auto const sent = Clock::now();
    ASSERT_EQ(job.wait(time_bound(10s)), 0) << job.err();
    EXPECT_LT(Clock::now() - sent, time_bound(3s));

    EXPECT_EQ(format_of(dir, rec), "mpegts");
    EXPECT_EQ(streams_of(dir, rec.string()), std::vector<std::string>({"h264 320x180", "aac"}));
    EXPECT_TRUE(starts_with_key_frame(dir, rec));
    auto const played = read_through(dir, rec.string());
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
    auto const times = packet_times(dir, rec, "v");
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.back() - times.front(), 4.0);

    // Recorded, not transcoded: the source's very packets, in its order, from a key frame.
    auto const video = packet_hashes(dir, rec, "v");
    auto const sent_video = packet_hashes(dir, source, "v");
    EXPECT_TRUE(runs_on_in_a_loop(video, sent_video));
    EXPECT_TRUE(runs_on_in_a_loop(packet_hashes(dir, rec, "a"), packet_hashes(dir, source, "a")));
    // So every picture is the source's, plane by plane: a closed GOP's key frame is
    // presented at its place in decoding order.
    auto const first = std::find(sent_video.begin(), sent_video.end(), video.front());
    ASSERT_NE(first, sent_video.end());
    auto const pictures =
        pictures_against(dir, rec.string(), "0:v:0", source, 320, 180, static_cast<int>(first - sent_video.begin()));
    EXPECT_EQ(pictures.pictures, static_cast<int>(video.size()));
    for (auto const& [plane, db] : pictures.planes)
        EXPECT_GT(db, 100) << plane;
    // Both channels of the sound, each with its own tone.
    expect_film_tones(dir, rec.string(), 44100);
    expect_every_module_in_place(job.err());
}

// The example's recording, named relative to the folder the job runs in, on a small disk
// that fills up while it records: the output is built again once space returns, and
// what the recording held before stays, in its file, from its first key frame on.
TEST(RecordLiveExample, AFullDiskCostsTheRecordingNothingItHeld) {
    TempDir dir;
    auto const disk_dir = dir / "disk";
    std::optional<SmallDisk> const disk = SmallDisk::mount(disk_dir, "4m");
    if (!disk)
        GTEST_SKIP() << "this test mounts a small file system and needs root";
    auto const source = make_film(dir, "in.ts", 30, 320, 180, 25);
    int const udp = tessaline_test::free_udp_port();
    Child const feed = udp_feed(dir, source, udp);
    // The job runs in this process's folder.
    auto const rec = disk_dir / "rec.ts";
    Tessaline job(dir,
                  changed_example("record-live.info",
                                  {{R"(\buri udp://127\.0\.0\.1:5000\b)", "uri udp://127.0.0.1:" + std::to_string(udp)},
                                   {R"(\buri rec\.ts\b)", "uri " + fs::relative(rec).string()}}));
    // A picture of this film takes some 2.3 kB of the recording with its sound: 400 kB hold
    // about 170, well past the hundred looked at below whenever the disk refuses them.
    ASSERT_TRUE(job.until([&] { return fs::exists(rec) && fs::file_size(rec) > 400000; }, 60s)) << job.err();
    auto const filler = disk->fill();
    ASSERT_TRUE(job.logged("Error threshold reached")) << job.err();
    std::uintmax_t const held = fs::file_size(rec);
    // The output is dropped and built again, over and over while the disk is full: into
    // one new file, the write errors said once a second.
    ASSERT_TRUE(job.until([&] { return count(job.err(), "Error threshold reached") >= 3; })) << job.err();
    auto const others = [&] {
        size_t n = 0;
        for (auto const& e : fs::directory_iterator(disk_dir))
            n += e.path() != rec && e.path().extension() == ".ts";
        return n;
    };
    EXPECT_EQ(others(), 1u);
    EXPECT_LE(count(job.err(), "av_interleaved_write_frame error"), 8u) << job.err();
    // What the recording held at the fault, and then the space back.
    fs::remove(filler);
    std::optional<fs::path> next;
    ASSERT_TRUE(job.until(
        [&] {
            for (auto const& e : fs::directory_iterator(disk_dir))
                if (e.path() != rec && e.path().extension() == ".ts" && fs::file_size(e.path()) > 100000)
                    next = e.path();
            return next.has_value();
        },
        30s))
        << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(time_bound(10s)), 0) << job.err();

    EXPECT_EQ(fs::file_size(rec), held);
    EXPECT_EQ(format_of(dir, rec), "mpegts");
    EXPECT_TRUE(starts_with_key_frame(dir, rec));
    // Every packet it held runs on as the source's, but the last, whose end the full disk
    // refused (the file ends at the last page the disk gave).
    auto held_packets = packet_hashes(dir, rec, "v");
    ASSERT_GE(held_packets.size(), 100u);
    held_packets.pop_back();
    EXPECT_TRUE(runs_on_in_a_loop(held_packets, packet_hashes(dir, source, "v")));
    // The recording goes on in a file of its own, from a key frame too.
    EXPECT_TRUE(next->filename().string().starts_with("rec_")) << *next;
    EXPECT_TRUE(starts_with_key_frame(dir, *next));
    auto const played = read_through(dir, next->string());
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
}

// ---------------------------------------------------------------------------------
// dash.info

TEST(DashExample, EveryRepresentationPlaysLiveAndToTheEndAfterTheStop) {
    TempDir dir;
    auto const source = make_film(dir, "in.ts", 40, 320, 180, 25);
    int const udp = tessaline_test::free_udp_port();
    int const ts = unused_port();
    int const http = unused_port();
    auto const root = dir / "dash";
    Child const feed = udp_feed(dir, source, udp);
    // The stand-in packages with the ffmpeg program; the qualities are made small and fast.
    Tessaline job(dir,
                  changed_example("dash.info",
                                  {{R"(\buri udp://127\.0\.0\.1:5000\b)", "uri udp://127.0.0.1:" + std::to_string(udp)},
                                   {R"(\b127\.0\.0\.1:8090\b)", "127.0.0.1:" + std::to_string(ts)},
                                   {R"(\bip 127\.0\.0\.1:8082\b)", "ip 127.0.0.1:" + std::to_string(http)},
                                   {R"(\bcmd /usr/local/bin/edash_packager\b)",
                                    "cmd " TESSALINE_SOURCE_DIR "/tests/jobs/dash_packager_ffmpeg.py"},
                                   {R"(\brootdir dash\b)", "rootdir " + root.string()},
                                   {R"(\blog dash-packager\.log\b)", "log " + (dir / "packager.log").string()},
                                   {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                   {R"(\bwidth 640\s+height 360\b)", "width 160\n height 90"},
                                   {R"(\bpreset veryfast\b)", "preset ultrafast"}}),
                  {"--log", "widevine=INFO"});
    std::vector<std::string> const representations{"h264 320x180", "h264 160x90", "aac"};
    std::string const mpd_url = "http://127.0.0.1:" + std::to_string(http) + "/live.mpd";
    // Live: every representation through the DashServer, while the job runs.
    ASSERT_TRUE(job.until([&] { return streams_of(dir, mpd_url) == representations; }, 90s))
        << job.err() << read_file(dir / "packager.log");
    auto const live = decode(dir, mpd_url, "4", 60s);
    EXPECT_EQ(live.status, 0) << live.errors;
    EXPECT_EQ(live.errors, "");
    for (int stream = 0; stream < 3; ++stream)
        EXPECT_GT(live.of(stream), 0u) << representations[stream];

    // Three segments of each video, then the stop: the packager closes the presentation.
    auto const segments = [&](std::string const& id) {
        size_t n = 0;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(root / id, ec))
            n += e.path().extension() == ".m4s";
        return n;
    };
    ASSERT_TRUE(job.until([&] { return segments("hd") >= 3 && segments("sd") >= 3 && segments("audio") >= 3; }, 60s))
        << job.err();
    job.signal(SIGTERM);
    auto const sent = Clock::now();
    ASSERT_EQ(job.wait(time_bound(10s)), 0) << job.err() << read_file(dir / "packager.log");
    EXPECT_LT(Clock::now() - sent, time_bound(3s));
    EXPECT_NE(job.err().find("Widevine exited with status 0"), std::string::npos) << job.err();

    // On disk, the manifest of the ended presentation plays to its end, every picture of
    // both videos and every sound frame, both channels with their tones.
    auto const mpd = root / "live.mpd";
    ASSERT_NE(read_file(mpd).find("type=\"static\""), std::string::npos) << read_file(mpd);
    EXPECT_EQ(streams_of(dir, mpd.string()), representations);
    auto const all = decode(dir, mpd.string());
    EXPECT_EQ(all.status, 0) << all.errors;
    EXPECT_EQ(all.errors, "");
    auto const seconds = packet_times(dir, mpd, "v");
    ASSERT_FALSE(seconds.empty());
    double const listed = seconds.back() - seconds.front();
    // A job behind real time (a loaded machine) drops whole GOPs in front of its decoders,
    // and says how many pictures: the span then holds that many fewer, both videos alike.
    auto const dropped = dropped_gops::dropped_of(job.err());
    std::string const told = job.err() + read_file(dir / "packager.log");
    EXPECT_GE(listed, 8.0);
    EXPECT_LE(static_cast<double>(all.of(0)), listed * 25 + 26.0) << told;
    EXPECT_GE(static_cast<double>(all.of(0)), listed * 25 - static_cast<double>(dropped.video_packets) - 26.0) << told;
    // Both videos end at the same picture, unless the time for the stop ran out while a
    // module of the ladder still waited for the end of one of them, or the packager had to
    // stop its ffmpeg before it had read its inputs to their end (a loaded machine): the
    // job or the packager then says so, and that video lacks what was still on its way, at
    // most the stop's time of it and one segment of the packager.
    size_t allowed = 0;
    if (job.err().find("inputs stopped when the time for the stop ran out") != std::string::npos)
        allowed += static_cast<size_t>(zq::korvalis::tessaline::flowassembler::stop_limit_ms / 40);
    if (told.find("stopping ffmpeg before it read its inputs to their end") != std::string::npos)
        allowed += 4 * 25;
    EXPECT_LE(std::max(all.of(0), all.of(1)) - std::min(all.of(0), all.of(1)), allowed) << told;
    double const sound_frames = static_cast<double>(all.of(2));
    EXPECT_LE(sound_frames, listed * 48000 / 1024 + 48.0) << told;
    EXPECT_GE(sound_frames, (listed - static_cast<double>(dropped.video_packets) / 25) * 48000 / 1024 - 48.0) << told;
    // The small video holds the large one's pictures, every plane, picture by picture.
    auto const pictures = pictures_against(dir, mpd.string(), "0:v:1", mpd, 320, 180);
    EXPECT_EQ(pictures.pictures, static_cast<int>(std::min(all.of(0), all.of(1)))) << told;
    for (auto const& [plane, db] : pictures.planes)
        EXPECT_GT(db, 20) << plane << "\n" << told;
    expect_film_tones(dir, mpd.string());
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// cue-blackout-hls.info

// The loudest sample of a file's sound from a time on, in dB below full scale.
double loudest(TempDir const& dir, fs::path const& file, double from_seconds) {
    auto const r = run_tool(dir, {"ffmpeg", "-hide_banner", "-nostdin", "-i", file.string(), "-map", "0:a:0", "-af",
                                  "atrim=start=" + std::to_string(from_seconds) + ",volumedetect", "-f", "null", "-"});
    std::smatch m;
    return std::regex_search(r.err, m, std::regex(R"(max_volume: (-?[\d.]+) dB)")) ? std::stod(m[1]) : 0;
}

// The first pts of a file's video, in 90 kHz.
int64_t first_video_pts(TempDir const& dir, fs::path const& file) {
    auto const lines = text_lines(run_tool(dir, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=start_pts", "-of", "csv=p=0", file.string()})
                                      .out);
    return lines.empty() ? 0 : std::stoll(lines.front());
}

TEST(CueBlackoutHlsExample, TheBreakIsBlackAndTaggedAtTheSegmentsThatStartAndEndIt) {
    TempDir dir;
    WorkingDir cwd(dir);
    // A break from 8.4 s to 13.2 s of the source, between its key frames, announced from
    // its second second on, as splicers send cues ahead of their time.
    auto const plain = make_film(dir, "plain.ts", 24, 320, 180, 25);
    int64_t const first = first_video_pts(dir, plain);
    int64_t const out = first + 8 * 90000 + 36000;
    int64_t const in = first + 13 * 90000 + 18000;
    size_t const after = fs::file_size(plain) / scte_ts::packet_size / 12;
    auto const cues = dir / "cues.ts";
    scte_ts::add_splices(
        plain, cues,
        {{after, scte_ts::splicegen(dir, true, out, 7, in - out)}, {after + 1, scte_ts::splicegen(dir, false, in, 7)}});
    int const udp = tessaline_test::free_udp_port();
    int const http = unused_port();
    Child const feed = udp_feed(dir, cues, udp, true);
    Tessaline job(dir,
                  changed_example("cue-blackout-hls.info",
                                  {{R"(\buri udp://127\.0\.0\.1:5000\b)", "uri udp://127.0.0.1:" + std::to_string(udp)},
                                   {R"(\bip 127\.0\.0\.1:8081\b)", "ip 127.0.0.1:" + std::to_string(http)},
                                   {R"(\bdocroot hls\b)", "docroot " + (dir / "hls").string()},
                                   {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                   {R"(\bpreset veryfast\b)", "preset ultrafast"},
                                   {R"(\bsegment_length 4\b)", "segment_length 2"}}));
    std::string const playlist_url = "http://127.0.0.1:" + std::to_string(http) + "/channel/live/hd.m3u8";
    // Until the segment that the break's end tags is listed: the whole break and the one after it.
    std::string playlist;
    ASSERT_TRUE(job.until(
        [&] {
            playlist = fetch(dir, playlist_url).body;
            auto const p = media_playlist(playlist);
            for (size_t k = 0; k < p.uris.size(); ++k)
                if (std::any_of(p.tags[k].begin(), p.tags[k].end(),
                                [](auto const& tag) { return tag.find("SCTE35-IN=") != std::string::npos; }))
                    return true;
            return false;
        },
        90s))
        << job.err() << playlist;

    // Each segment as a player gets it, with the tags before it.
    struct Segment {
        fs::path file;
        std::string tags;
        std::vector<double> lumas;
        double seconds = 0;
    };
    auto const listed = media_playlist(playlist);
    ASSERT_EQ(listed.durations.size(), listed.uris.size()) << playlist;
    std::vector<Segment> segments;
    for (size_t k = 0; k < listed.uris.size(); ++k) {
        auto const& uri = listed.uris[k];
        Segment g{dir / ("segment-" + std::to_string(k + 1) + ".ts"), "", {}, listed.durations[k]};
        for (auto const& tag : listed.tags[k])
            if (tag.starts_with("#EXT-X-DATERANGE:"))
                g.tags += tag + "\n";
        ASSERT_EQ(fetch(dir, "http://127.0.0.1:" + std::to_string(http) + uri, {"-o", g.file.string()}).status, 200);
        EXPECT_EQ(read_through(dir, g.file.string()).err, "") << uri;
        g.lumas = lumas(dir, g.file);
        ASSERT_FALSE(g.lumas.empty()) << uri;
        segments.push_back(std::move(g));
    }
    std::ostringstream listing;
    for (auto const& g : segments)
        listing << g.tags << g.seconds << " s, first luma " << g.lumas.front() << ", last " << g.lumas.back() << "\n";
    auto const tagged = [&](std::string const& kind) {
        std::vector<size_t> at;
        for (size_t i = 0; i < segments.size(); ++i)
            if (segments[i].tags.find(kind) != std::string::npos)
                at.push_back(i);
        return at;
    };
    auto const black = [](double luma) { return luma < 20; };
    // The break is tagged once at each end: on the segment that starts with its first
    // black picture, and on the one that starts with the programme again.
    auto const outs = tagged("SCTE35-OUT=");
    auto const ins = tagged("SCTE35-IN=");
    ASSERT_EQ(outs.size(), 1u) << listing.str();
    ASSERT_EQ(ins.size(), 1u) << listing.str();
    size_t const o = outs[0];
    size_t const i = ins[0];
    ASSERT_TRUE(o > 0 && i > o) << listing.str();
    EXPECT_NE(segments[o].tags.find("PLANNED-DURATION=4.800,"), std::string::npos) << listing.str();
    EXPECT_FALSE(black(segments[o - 1].lumas.back())) << listing.str();
    EXPECT_FALSE(black(segments[i].lumas.front())) << listing.str();
    // Black from the one to the other, for the break's length.
    size_t pictures = 0;
    double seconds = 0;
    for (size_t k = o; k < i; ++k) {
        for (double luma : segments[k].lumas)
            EXPECT_TRUE(black(luma)) << "segment " << k << "\n" << listing.str();
        pictures += segments[k].lumas.size();
        seconds += segments[k].seconds;
    }
    EXPECT_EQ(pictures, 120u) << listing.str();
    EXPECT_NEAR(seconds, 4.8, 0.01) << listing.str();
    // Silence in the break; before it, both channels of the programme with their tones.
    // The sound is blacked out by whole frames of the source's sound (23 ms) and encoded
    // again in frames of its own, at a phase that depends on where the job joined the
    // source: the first two frames of the break may still hold the programme's last samples.
    EXPECT_LT(loudest(dir, segments[o].file, 0.05), -80) << listing.str();
    expect_film_tones(dir, segments[0].file.string());
    EXPECT_TRUE(job.running()) << job.err();
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// rtmp-play-file.info

TEST(RtmpPlayFileExample, PlayersGetTheFileAsOneEndlessStream) {
    TempDir dir;
    // Three seconds, so that the players' eight seconds cross the loop twice; with
    // B-pictures, as x264 makes them by default.
    auto const film = make_film(dir, "film.mp4", 3, 320, 180, 25);
    int const port = unused_port();
    std::string const url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/channel";
    Tessaline job(dir,
                  changed_example("rtmp-play-file.info",
                                  {{R"(\buri film\.mp4\b)", "uri " + film.string()},
                                   {R"(\blisten 127\.0\.0\.1:1935\b)", "listen 127.0.0.1:" + std::to_string(port)}}),
                  {"--log", "rtmpserver=VERBOSE"});
    ASSERT_TRUE(job.logged("factory running at")) << job.err();

    EXPECT_EQ(streams_of(dir, url, {"-rw_timeout", "10000000"}), std::vector<std::string>({"h264 320x180", "aac"}));

    auto const copy = dir / "copy.flv";
    auto const player = run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-rw_timeout", "10000000", "-i", url, "-t",
                                       "8", "-c", "copy", copy.string()});
    EXPECT_EQ(player.status, 0) << player.err;
    EXPECT_EQ(read_through(dir, copy.string()).err, "");
    // One timeline through the loops: decoding times only go forward.
    auto const times = packet_times(dir, copy, "v");
    ASSERT_GT(times.size(), 150u);
    for (size_t i = 1; i < times.size(); ++i)
        ASSERT_GT(times[i], times[i - 1]) << "packet " << i;
    EXPECT_GE(times.back() - times.front(), 7.5);
    // Every picture and sound frame of the file, unchanged, in its order, loop after loop.
    for (std::string const type : {"v", "a"})
        EXPECT_TRUE(runs_on_in_a_loop(packet_hashes(dir, copy, type), packet_hashes(dir, film, type, true))) << type;

    auto const dump = dir / "dump.flv";
    Child rtmpdump({"rtmpdump", "-q", "--live", "-r", url, "-o", dump.string()}, dir.path(), "rtmpdump");
    EXPECT_TRUE(job.until([&] { return fs::exists(dump) && fs::file_size(dump) > 200000; }, 60s));
    rtmpdump.signal(SIGINT);
    rtmpdump.wait();
    // rtmpdump stops in the middle of a tag: what it wrote whole is read.
    auto const whole = dir / "whole.flv";
    EXPECT_TRUE(ffmpeg(dir, "-v quiet -i " + dump.string() + " -c copy " + whole.string()));
    EXPECT_EQ(streams_of(dir, whole.string()), std::vector<std::string>({"h264 320x180", "aac"}));
    EXPECT_EQ(read_through(dir, whole.string()).err, "");
    EXPECT_TRUE(runs_on_in_a_loop(packet_hashes(dir, whole, "v"), packet_hashes(dir, film, "v")));
    EXPECT_TRUE(job.running()) << job.err();
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// hls-aes-rotating.info

using key_server_test::http_answer;
using key_server_test::KeyServer;

// The bytes of a key text.
std::string key_bytes(std::string const& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A key server of the channel "chan1" as the example describes it: the key table for the
// job, and to a player's GET of a key URI the 16 bytes of the key in force at the time it
// names; anything else is not found. The first key is in force from the start of time;
// the second from `after` seconds past the job's first ask for the table, so that it
// comes into force at the same point of the job however long the job took to start.
class RotatingKeyServer {
public:
    RotatingKeyServer(std::string first, std::string second, long after)
        : _first(std::move(first)), _second(std::move(second)), _after(after) {}

    std::string address() const { return _server.address(); }
    std::vector<std::string> requests() const { return _server.requests(); }

    // The key in force at a time in milliseconds: the last that starts before it.
    std::string key_at(long long ms) const {
        std::string key;
        for (auto const& [from, hex] : table())
            if (from * 1000LL < ms)
                key = hex;
        return key;
    }

private:
    std::vector<std::pair<long, std::string>> table() const {
        std::lock_guard lock(_mx);
        std::vector<std::pair<long, std::string>> out{{0, _first}};
        if (_change)
            out.emplace_back(*_change, _second);
        return out;
    }

    std::string answer(std::string const& target) {
        if (target == "/aes/keys?channel=chan1") {
            {
                std::lock_guard lock(_mx);
                if (!_change)
                    _change = static_cast<long>(std::time(nullptr)) + _after;
            }
            std::string message;
            for (auto const& [from, hex] : table())
                message += (message.empty() ? "" : ",") + std::string("[") + std::to_string(from) + ",\"" + hex + "\"]";
            return http_answer(200, "{\"status\":200,\"message\":[" + message + "]}",
                               "Content-Type: application/json\r\n");
        }
        std::smatch m;
        if (std::regex_match(target, m, std::regex(R"(/keys/chan1\?timestamp=(\d+))")))
            if (auto const key = key_at(std::stoll(m[1])); !key.empty())
                return http_answer(200, key_bytes(key), "Content-Type: application/octet-stream\r\n");
        return http_answer(404, "");
    }

    std::string const _first;
    std::string const _second;
    long const _after;
    mutable std::mutex _mx;
    std::optional<long> _change;
    KeyServer _server{[this](std::string const& target) { return answer(target); }};
};

// The key URI and IV of each segment of a media playlist, by segment URI.
std::map<std::string, std::pair<std::string, std::string>> segment_keys(std::string const& playlist) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::regex const key_line(R"re(#EXT-X-KEY:METHOD=AES-128,URI="([^"]*)",IV=(0x[0-9a-f]{32}))re");
    std::pair<std::string, std::string> in_force;
    auto const p = media_playlist(playlist);
    for (size_t k = 0; k < p.uris.size(); ++k) {
        for (auto const& tag : p.tags[k]) {
            std::smatch m;
            if (std::regex_match(tag, m, key_line))
                in_force = {m[1], m[2]};
        }
        out[p.uris[k]] = in_force;
    }
    return out;
}

// The streams of a segment decrypted with a key and an IV ("0x" and 32 digits); none when
// it does not decrypt.
std::vector<std::string> decrypted_streams(TempDir const& dir, fs::path const& segment, std::string const& key,
                                           std::string const& iv) {
    fs::path const plain = dir / (segment.filename().string() + "." + key.substr(0, 4) + ".plain.ts");
    auto const r = run_tool(dir, {"openssl", "enc", "-d", "-aes-128-cbc", "-K", key, "-iv", iv.substr(2), "-in",
                                  segment.string(), "-out", plain.string()});
    if (r.status != 0)
        return {};
    return streams_of(dir, plain.string());
}

TEST(HlsAesRotatingExample, SegmentsDecryptWithTheKeyInForceAtTheirTimeAndOnlyWithIt) {
    TempDir dir;
    std::string const first = "000102030405060708090a0b0c0d0e0f";
    std::string const second = "2b7e151628aed2a6abf7158809cf4f3c";
    // The second key comes into force halfway through the job's eighteen seconds, counted
    // from the job's ask for the key table at its start.
    RotatingKeyServer keys(first, second, 9);
    auto const channel = make_film(dir, "channel.ts", 6, 320, 180, 50);
    auto const root = dir / "hls";
    std::string const key_uri = "http://" + keys.address() + "/keys/chan1";
    // Three plays of the file, then the job ends; segments of one GOP (2 s) each.
    Tessaline job(dir, changed_example("hls-aes-rotating.info",
                                       {{R"(\buri channel\.ts\b)", "uri " + channel.string()},
                                        {R"(\bstream_loop -1\b)", "stream_loop 3"},
                                        {R"(\bsegment_length 4\b)", "segment_length 2"},
                                        {R"(\bdrmuri https://keys\.example\.com/keys/chan1\b)", "drmuri " + key_uri},
                                        {R"(\bdocroot hls\b)", "docroot " + root.string()}}));
    ASSERT_EQ(job.wait(time_bound(90s)), 0) << job.err();
    EXPECT_EQ(job.err().find(first), std::string::npos) << "a key in the log";
    EXPECT_EQ(job.err().find(second), std::string::npos) << "a key in the log";
    ASSERT_FALSE(keys.requests().empty());
    EXPECT_EQ(keys.requests().front(), "/aes/keys?channel=chan1");

    fs::path const playlist = root / "hd/manifest.m3u8";
    std::string const text = read_file(playlist);
    auto const p = media_playlist(text);
    EXPECT_TRUE(p.ended) << text;
    EXPECT_NEAR(p.seconds, 18, 0.15) << text;
    auto const listed = segment_keys(text);
    ASSERT_EQ(listed.size(), p.uris.size());
    std::vector<std::string> const plain{"h264 320x180", "aac"};
    std::set<std::string> used;
    long counter = 0;
    for (auto const& uri : p.uris) {
        SCOPED_TRACE(uri);
        auto const& [segment_key_uri, iv] = listed.at(uri);
        // The key of the segment's time (its name, in milliseconds) and its counter as IV.
        std::string const ms = fs::path(uri).stem().string();
        EXPECT_EQ(segment_key_uri, key_uri + "?timestamp=" + ms);
        char counter_iv[35];
        std::snprintf(counter_iv, sizeof counter_iv, "0x%032lx", counter++);
        EXPECT_EQ(iv, counter_iv);
        std::string const key = keys.key_at(std::stoll(ms));
        used.insert(key);
        fs::path const segment = root / "hd" / uri;
        EXPECT_NE(streams_of(dir, segment.string()), plain) << "readable without its key";
        EXPECT_EQ(decrypted_streams(dir, segment, key, iv), plain);
        EXPECT_NE(decrypted_streams(dir, segment, key == first ? second : first, iv), plain);
    }
    EXPECT_EQ(used, std::set<std::string>({first, second}));

    // A player fetches each key from the key server and reads the whole presentation:
    // every picture and sound frame of the three plays, unchanged.
    std::vector<std::string> const player{"-protocol_whitelist", "file,http,tcp,crypto,data"};
    auto const played = read_through(dir, playlist.string(), player);
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
    auto const copy = dir / "played.ts";
    auto const remux =
        run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-protocol_whitelist", "file,http,tcp,crypto,data", "-i",
                       playlist.string(), "-map", "0", "-c", "copy", copy.string()});
    EXPECT_EQ(remux.status, 0) << remux.err;
    for (std::string const type : {"v", "a"}) {
        auto const source = packet_hashes(dir, channel, type);
        auto const got = packet_hashes(dir, copy, type);
        EXPECT_NEAR(static_cast<double>(got.size()), 3.0 * source.size(), 3.0) << type;
        EXPECT_TRUE(runs_on_in_a_loop(got, source)) << type;
    }
    auto const asked = keys.requests();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](std::string const& r) { return r.starts_with("/keys/"); }));
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// hls-renditions.info

// Twelve seconds of H.264, an English sound of 440 Hz and a French one of 880 Hz, and
// English WebVTT subtitles, as Matroska: streams 0 to 3, as the example takes them. The
// H.264 has no B-pictures: Matroska gives the first pictures of such H.264 no decoding
// time, and the engine's demuxers lose those pictures.
fs::path make_film_with_languages(TempDir const& dir) {
    auto const subs = dir.write("subs.vtt",
                                "WEBVTT\n\n00:00.500 --> 00:01.500\none\n\n00:03.000 --> 00:04.500\nthree\n\n"
                                "00:09.000 --> 00:09.500\nfive\n");
    auto const film = dir / "film.mkv";
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-f lavfi -i sine=frequency=880:sample_rate=48000 -i " +
                           subs.string() +
                           " -t 12 -map 0 -map 1 -map 2 -map 3 -c:v libx264 -g 50 -sc_threshold 0 -bf 0 -c:a aac"
                           " -c:s webvtt " +
                           film.string()));
    return film;
}

// The renditions a master offers by URI ("TYPE GROUP LANGUAGE NAME"), and its variants
// ("URI" and its attributes).
struct Master {
    std::map<std::string, std::string> renditions;
    std::map<std::string, std::string> variants;
};

Master master_of(std::string const& text) {
    Master m;
    auto const lines = text_lines(text);
    auto const item = [](std::string const& line, std::string const& name) {
        std::smatch found;
        std::regex_search(line, found, std::regex("(?:[:,])" + name + R"re(=("([^"]*)"|[^,]*))re"));
        return found[2].matched ? found[2].str() : found[1].str();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        auto const& line = lines[i];
        if (line.starts_with("#EXT-X-MEDIA:"))
            m.renditions[item(line, "URI")] = item(line, "TYPE") + " " + item(line, "GROUP-ID") + " " +
                                              item(line, "LANGUAGE") + " " + item(line, "NAME");
        else if (line.starts_with("#EXT-X-STREAM-INF:") && i + 1 < lines.size())
            m.variants[lines[i + 1]] = "AUDIO=" + item(line, "AUDIO") + " SUBTITLES=" + item(line, "SUBTITLES");
    }
    return m;
}

// The streams ffprobe finds through a master, as "codec language" (the language left
// out when there is none), counted.
std::multiset<std::string> languages_through(TempDir const& dir, std::string const& master,
                                             std::vector<std::string> const& options) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"-show_entries", "stream=index,codec_name:stream_tags=language", "-of", "csv=p=0", master});
    std::map<int, std::string> by_index;
    for (auto const& line : text_lines(run_tool(dir, argv).out)) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"((\d+),(\w+)(?:,(\w+))?)")))
            by_index[std::stoi(m[1])] = m[2].str() + (m[3].matched ? " " + m[3].str() : "");
    }
    std::multiset<std::string> out;
    for (auto const& [index, stream] : by_index)
        out.insert(stream);
    return out;
}

std::vector<Change> renditions_changes(fs::path const& film, fs::path const& root, int port) {
    return {{R"(\buri film\.mkv\b)", "uri " + film.string()},
            {R"(\b(docroot|root) hls\b)", "$1 " + root.string()},
            {R"(\bip 127\.0\.0\.1:8081\b)", "ip 127.0.0.1:" + std::to_string(port)}};
}

// The picture is kept at the film's size and made fast: the renditions are the point.
std::vector<Change> const small_rendition_picture{{R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                                  {R"(\bpreset veryfast\b)", "preset ultrafast"}};

TEST(HlsRenditionsExample, OnDiskTheMasterOffersBothLanguagesAndTheSubtitlesToTheEnd) {
    TempDir dir;
    auto const film = make_film_with_languages(dir);
    auto const root = dir / "hls";
    auto changes = renditions_changes(film, root, unused_port());
    changes.insert(changes.end(), small_rendition_picture.begin(), small_rendition_picture.end());
    // One play: the playlists end with the file, and so does the job.
    changes.push_back({R"(\bstream_loop -1\b)", "stream_loop 1"});
    Tessaline job(dir, changed_example("hls-renditions.info", changes));
    ASSERT_EQ(job.wait(time_bound(90s)), 0) << job.err();

    std::string const master_path = (root / "manifest.m3u8").string();
    auto const master = master_of(read_file(master_path));
    EXPECT_EQ(master.renditions,
              (std::map<std::string, std::string>{{"en/manifest.m3u8", "AUDIO aac en English"},
                                                  {"fr/manifest.m3u8", "AUDIO aac fr Français"},
                                                  {"subs/manifest.m3u8", "SUBTITLES subs en English"}}));
    EXPECT_EQ(master.variants, (std::map<std::string, std::string>{{"hd/manifest.m3u8", "AUDIO=aac SUBTITLES=subs"}}));

    for (std::string const q : {"hd", "en", "fr", "subs"}) {
        SCOPED_TRACE(q);
        auto const p = media_playlist(read_file(root / q / "manifest.m3u8"));
        EXPECT_TRUE(p.ended);
        EXPECT_NEAR(p.seconds, 12, 0.15);
        std::set<std::string> const files = segment_files(root / q);
        EXPECT_EQ(std::set<std::string>(p.uris.begin(), p.uris.end()), files);
        // The fragments map of the rendition, or of the quality, names every segment.
        std::string const map = read_file(root / q / "fragments.map");
        for (auto const& uri : p.uris) {
            EXPECT_NE(map.find((root / q / uri).string()), std::string::npos) << uri;
            if (q == "subs")
                continue;
            std::string const segment = (root / q / uri).string();
            EXPECT_EQ(streams_of(dir, segment),
                      q == "hd" ? std::vector<std::string>({"h264 320x180", "aac"}) : std::vector<std::string>{"aac"})
                << uri;
            EXPECT_EQ(read_through(dir, segment).err, "") << uri;
        }
    }

    // Through the master: the picture, each language and the subtitles (which ffmpeg
    // reads only when told to be experimental).
    std::vector<std::string> const experimental{"-strict", "experimental"};
    EXPECT_EQ(languages_through(dir, master_path, experimental),
              (std::multiset<std::string>{"h264", "aac", "aac en", "aac fr", "webvtt en"}));
    auto const pictures = pictures_against(dir, master_path, "0:v:0", film, 320, 180);
    EXPECT_EQ(pictures.pictures, 300);
    for (auto const& [plane, db] : pictures.planes)
        EXPECT_GT(db, 30) << plane;
    for (auto const& [language, hz] : {std::pair{"en", 440}, {"fr", 880}}) {
        auto const sound = channel_crossings(dir, master_path, "0:a:m:language:" + std::string(language));
        ASSERT_EQ(sound.size(), 1u) << language;
        EXPECT_NEAR(sound[0], crossings_of(hz, 48000), crossings_of(hz, 48000) * 0.05) << language;
    }
    auto const subtitles = run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-strict", "experimental", "-i",
                                          master_path, "-map", "0:s", "-c", "copy", "-f", "webvtt", "-"});
    EXPECT_EQ(subtitles.status, 0) << subtitles.err;
    std::vector<std::string> texts;
    for (auto const& line : text_lines(subtitles.out))
        if (line == "one" || line == "three" || line == "five")
            if (texts.empty() || texts.back() != line)
                texts.push_back(line);
    EXPECT_EQ(texts, std::vector<std::string>({"one", "three", "five"})) << subtitles.out;
    expect_every_module_in_place(job.err());
}

TEST(HlsRenditionsExample, TheLiveServerOffersTheRenditionsAndHlsJsPlaysThem) {
    TempDir dir;
    auto const film = make_film_with_languages(dir);
    int const port = unused_port();
    auto changes = renditions_changes(film, dir / "hls", port);
    changes.insert(changes.end(), small_rendition_picture.begin(), small_rendition_picture.end());
    // Segments of one GOP, so that the server lists enough of them soon.
    changes.push_back({R"(\bsegment_length 4\b)", "segment_length 2"});
    Tessaline job(dir, changed_example("hls-renditions.info", changes), {"--log", "http=INFO"});
    std::string const channel = "http://127.0.0.1:" + std::to_string(port) + "/channel";
    ASSERT_TRUE(job.until(
        [&] {
            for (std::string const q : {"hd", "en", "fr", "subs"})
                if (media_playlist(fetch(dir, channel + "/film/" + q + ".m3u8").body).uris.size() < 3)
                    return false;
            return true;
        },
        90s))
        << job.err();

    EXPECT_EQ(fetch(dir, channel).body, "1\r\nfilm " + channel + "/film.m3u8\r\n");
    auto const master = master_of(fetch(dir, channel + "/film.m3u8").body);
    EXPECT_EQ(master.renditions,
              (std::map<std::string, std::string>{{"/channel/film/en.m3u8", "AUDIO aac en English"},
                                                  {"/channel/film/fr.m3u8", "AUDIO aac fr Français"},
                                                  {"/channel/film/subs.m3u8", "SUBTITLES subs en English"}}));
    EXPECT_EQ(master.variants,
              (std::map<std::string, std::string>{{"/channel/film/hd.m3u8", "AUDIO=aac SUBTITLES=subs"}}));
    // A live subtitle playlist holds ffmpeg's reading: the languages without it.
    EXPECT_EQ(languages_through(dir, channel + "/film.m3u8", {}),
              (std::multiset<std::string>{"h264", "aac", "aac en", "aac fr"}));

    Child player({TESSALINE_SOURCE_DIR "/tests/browser/run-player", channel + "/film.m3u8", "16"}, dir.path(),
                 "player");
    auto const status = player.wait(240s);
    ASSERT_TRUE(status.has_value()) << "the player did not finish";
    EXPECT_EQ(*status, 0) << player.out() << player.err();
    EXPECT_NE(player.out().find("\"fatal\":null"), std::string::npos) << player.out();
    // It played the default language's rendition.
    EXPECT_NE(job.err().find("GET /channel/film/en/"), std::string::npos);
    EXPECT_TRUE(job.running()) << job.err();
    expect_every_module_in_place(job.err());
}

}  // namespace examples_test
