// Whole live jobs with ad cues at the edges of time: cues a source sends before its
// pictures, a job killed in a break and started again, and splice times far ahead or
// long past. Cues are made by the splicegen program and carried in a transport stream
// that a live job reads in real time into a cue blackout, an encoder and the HLS server.
#include <signal.h>

#include <regex>

#include "audio_media_helpers.hpp"
#include "live_ladder.hpp"
#include "scte_ts.hpp"
#include "working_dir.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

constexpr uint64_t clock90k = 90000;

// A programme of 160x90 pictures at 25 a second, a key frame a second, and AAC sound,
// as an upstream encoder sends it.
void programme(TempDir const& dir, std::string const& name, int seconds) {
    make_media(dir, name,
               "-f lavfi -i testsrc=size=160x90:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                   std::to_string(seconds) +
                   " -c:v libx264 -g 25 -preset ultrafast -c:a aac -muxdelay 0 -muxpreload 0 -f mpegts");
}

// The section splicegen makes from its options: its last line, in base64.
std::string splicegen(TempDir const& dir, std::vector<std::string> const& options) {
    std::vector<std::string> argv{TESSALINE_BIN_DIR "/splicegen"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::istringstream out(output_of(dir, argv));
    std::string last;
    for (std::string line; std::getline(out, line);)
        if (!line.empty())
            last = line;
    return ext::base64::decode(last);
}

// A cue-out of event id at the splice time pts (90 kHz), its break lasting duration
// seconds, or the cue-in of that event.
std::string cue_out(TempDir const& dir, uint64_t pts, uint32_t id, int duration) {
    return splicegen(dir, {"-t", "out", "-p", std::to_string(pts), "-e", std::to_string(id), "-d",
                           std::to_string(duration * clock90k)});
}
std::string cue_in(TempDir const& dir, uint64_t pts, uint32_t id) {
    return splicegen(dir, {"-t", "in", "-p", std::to_string(pts), "-e", std::to_string(id)});
}

// The live ladder of examples/live-udp-hls.info, one quality, reading dir/input in real
// time, with SCTE-35 cues, a cue blackout and the live HLS server on hls_port. The
// ladder's scaler stands between the blackout and the video encoder, and lets its cues by.
std::string live_job(TempDir const& dir, std::string const& input, int hls_port) {
    return R"(
stream {
    main {
        source {
            class Demuxer
            channel_name live
            realtime true
            uri ")" +
           (dir / input).string() + R"("
        }
        norm { class TSNormalizer }
        renum { class AVRenum }
        "@picture|pcm|cues" ""
        blackout {
            class CueBlackout
            extended_cues ""
            max_blackout_duration 120
        }
)" + hls_segments("hd", 2) +
           R"(
        files {
            class FileHlsSaver
            docroot ")" +
           (dir / "hls").string() + R"("
        }
        hls {
            class HlsServer
            ip 127.0.0.1:)" +
           std::to_string(hls_port) + R"(
        }
    }
    picture { vdec { class VDecoder } }
    pcm { adec { class ADecoder } }
    cues {
        ddec {
            class DDecoder
            handle_overflow 1
        }
    }
)" + ladder_blocks({.width = 160, .height = 90, .gop = 25, .bitrate = std::nullopt}) +
           "}\n";
}

// The ad-break date ranges of a media playlist, in order: "OUT 7", "IN 7", ...
std::vector<std::string> marks(std::string const& playlist) {
    static std::regex const line(R"re(#EXT-X-DATERANGE:ID="splice-(\d+)".*SCTE35-(OUT|IN)=)re");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), line); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[2].str() + " " + (*it)[1].str());
    return found;
}

class LiveCues : public ::testing::Test {
protected:
    std::vector<std::string> const logging{"--log", "NOTICE", "--log", "cue_blackout=INFO"};

    std::string playlist() const {
        return fetch(dir, "http://127.0.0.1:" + std::to_string(hls_port) + "/channel/live/hd.m3u8").body;
    }

    // Waits until the playlist shows the mark, while the job runs.
    bool shows(Tessaline& job, std::string const& mark, Clock::duration within) const {
        return job.until(
            [&] {
                auto const found = marks(playlist());
                return std::find(found.begin(), found.end(), mark) != found.end();
            },
            within);
    }

    TempDir dir;
    WorkingDir cwd{dir};
    int const hls_port = unused_port();
};

// A splicer announces a break ahead of its time, and a source may carry that cue ahead
// of its first picture (before the first video packet of the stream, or soon enough that
// the encoder has not yet described its first picture): both ends of the break reach the
// playlist.
TEST_F(LiveCues, ACueAtTheStartOfTheSourceReachesThePlaylistWithItsReturn) {
    struct Case {
        char const* what;
        size_t after;  // the transport packet the cues follow
    } const cases[] = {{"before the first video packet", 3}, {"before the encoder's first picture", 60}};
    programme(dir, "plain.ts", 30);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        scte_ts::add_splices(dir / "plain.ts", dir / "cues.ts",
                             {{c.after, cue_out(dir, 5 * clock90k, 7, 6)}, {c.after, cue_in(dir, 11 * clock90k, 7)}});
        fs::remove(dir / "blackout.cues.json");
        Tessaline job(dir, live_job(dir, "cues.ts", hls_port), logging, "job");
        EXPECT_TRUE(shows(job, "IN 7", 40s)) << playlist() << job.err();
        EXPECT_EQ(marks(playlist()), (std::vector<std::string>{"OUT 7", "IN 7"})) << playlist();
        job.signal(SIGTERM);
        EXPECT_EQ(job.wait(), 0);
        EXPECT_EQ(job.err().find("No open mark for splice_insert"), std::string::npos) << job.err();
    }
}

// The START-DATE of the playlist's first date range of the break's start, or empty.
std::string start_date(std::string const& playlist) {
    static std::regex const line(R"re(#EXT-X-DATERANGE:ID="splice-\d+",START-DATE="([^"]+)".*SCTE35-OUT=)re");
    std::smatch m;
    return std::regex_search(playlist, m, line) ? m[1].str() : std::string();
}

// A job killed in a break comes back blacked out (extended cues): the playlist of the
// job started again shows the break once, with the start the first job gave it (the
// blackout's replay of the break's start opens no second one), and its end when the
// source sends it.
TEST_F(LiveCues, AJobKilledInABreakAndStartedAgainMarksBothEndsOfIt) {
    programme(dir, "plain.ts", 30);
    scte_ts::add_splices(dir / "plain.ts", dir / "break.ts", {{300, cue_out(dir, 4 * clock90k, 9, 40)}});
    scte_ts::add_splices(dir / "plain.ts", dir / "rest.ts", {{300, cue_in(dir, 12 * clock90k, 9)}});
    std::string first_log;
    std::string first_start;
    {
        Tessaline first(dir, live_job(dir, "break.ts", hls_port), logging, "first");
        ASSERT_TRUE(shows(first, "OUT 9", 30s)) << first.err();
        ASSERT_TRUE(first.logged("Start blackout for stream vdec")) << first.err();
        first_start = start_date(playlist());
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
        first_log = first.err();
    }
    ASSERT_FALSE(first_start.empty());
    Tessaline second(dir, live_job(dir, "rest.ts", hls_port), logging, "second");
    EXPECT_TRUE(shows(second, "IN 9", 40s)) << playlist() << "first job:\n"
                                            << first_log << "second job:\n"
                                            << second.err();
    std::string const shown = playlist();
    EXPECT_EQ(marks(shown), (std::vector<std::string>{"OUT 9", "IN 9"})) << shown;
    EXPECT_EQ(start_date(shown), first_start) << shown;
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(second.err().find("Add stored cue: t="), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("No open mark for splice_insert"), std::string::npos) << second.err();
}

// The first stream time the module's log names after text, in 90 kHz: "...text<digits>".
std::optional<int64_t> logged_time(std::string const& log, std::string const& text) {
    auto const at = log.find(text);
    if (at == std::string::npos)
        return std::nullopt;
    return std::stoll(log.substr(at + text.size()));
}

// A splice time 20000 s ahead lies beyond the horizon (three hours) and is refused, one
// whose break ended an hour ago is ignored, and one a few seconds ahead starts its break
// at its time, not at once.
TEST_F(LiveCues, SplicesFarAheadOrLongPastMakeNoBreakNow) {
    programme(dir, "plain.ts", 30);
    uint64_t const hour_ago = (uint64_t{1} << 33) - 3600 * clock90k;
    scte_ts::add_splices(dir / "plain.ts", dir / "cues.ts",
                         {{300, cue_out(dir, 20000 * clock90k, 21, 30)},
                          {301, cue_out(dir, hour_ago, 22, 30)},
                          {302, cue_out(dir, 8 * clock90k, 23, 20)}});
    Tessaline job(dir, live_job(dir, "cues.ts", hls_port), logging, "job");
    EXPECT_TRUE(shows(job, "OUT 23", 40s)) << playlist() << job.err();
    EXPECT_EQ(marks(playlist()), (std::vector<std::string>{"OUT 23"})) << playlist();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);

    std::string const log = job.err();
    EXPECT_NE(log.find("beyond the splice horizon of 10800s: refused"), std::string::npos) << log;
    EXPECT_NE(log.find("behind the stream, its break over: ignored"), std::string::npos) << log;
    EXPECT_EQ(count(log, "Decoded data packet for scte_35"), 1u) << log;
    // The break begins at its splice time: the first picture blacked out is the one at it.
    auto const splice = logged_time(log,
                                    "Decoded data packet for scte_35 [Splice Insert], id=23, out of network=1, "
                                    "pts_adjustment=0, pts=");
    auto const blacked = logged_time(log, "Start blackout for stream vdec from dts: ");
    ASSERT_TRUE(splice && blacked) << log;
    EXPECT_GE(*blacked, *splice);
    EXPECT_LT(*blacked, *splice + static_cast<int64_t>(clock90k) / 10);
}

}  // namespace
