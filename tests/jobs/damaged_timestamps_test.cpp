// The README's live ladder for network sources (examples/live-udp-hls.info), with the
// lossy-feed keys, fed over UDP by a real transport stream whose timestamps a small
// sender of the test's own damages: one PES moved far ahead or back, stretches of packets
// on wrong PIDs, a job that starts while the damage goes on; and the whole programme's
// clock jumping for good, which is no damage and is followed. The channel stays on the
// air: no listed segment lasts more than twice the target duration, a hole in the
// timeline is marked as a discontinuity, every segment has its sound, and once the input
// is clean again the segments follow the source's clock within two segment lengths, picture
// by picture but for the whole GOPs a job that cannot keep up says it dropped.

#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

#include "dropped_gops.hpp"
#include "live_source.hpp"
#include "ts_retime.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;
using job_test::live_source::Segments;

namespace {

constexpr int segment_s = 2;
constexpr int rate = live_source::rate;
constexpr uint8_t h264 = 0x1b;
constexpr uint8_t aac = 0x0f;

// The example with the test's port and folder, 2 s segments, a window that keeps every
// segment of the test listed, small pictures and the README's keys for a lossy feed.
std::string damaged_feed_job(int port, fs::path const& root) {
    std::string config = read_file(fs::path(TESSALINE_SOURCE_DIR "/examples") / "live-udp-hls.info");
    for (auto const& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
             {R"(docroot hls\b)", "docroot " + root.string()},
             {R"(segment_length 4\b)", "segment_length " + std::to_string(segment_s)},
             {R"(window_ms 30000\b)", "window_ms 600000"},
             {R"(width 1280\b)", "width 320"},
             {R"(height 720\b)", "height 180"},
             {R"(width 640\b)", "width 160"},
             {R"(height 360\b)", "height 90"},
             {R"(preset veryfast\b)", "preset ultrafast"},
             {R"(class VDecoder\n)", "class VDecoder\n            reset_on_errors \"\"\n"},
             {R"(decode_audio \{ class ADecoder \})",
              "decode_audio {\n            class ADecoder\n            errors_threshold 1000000\n        }"}}) {
        EXPECT_TRUE(std::regex_search(config, std::regex(from))) << from;
        config = std::regex_replace(config, std::regex(from), to);
    }
    return config;
}

// A listed segment as a player reads its playlist: its time (the file's name, epoch
// milliseconds), its EXTINF and whether a discontinuity precedes it.
struct Entry {
    std::string uri;
    int64_t time_ms;
    double seconds;
    bool discontinuity;
};

std::vector<Entry> entries(fs::path const& playlist) {
    auto const p = media_playlist(read_file(playlist));
    std::vector<Entry> out;
    for (size_t i = 0; i < p.uris.size(); ++i) {
        Entry e{p.uris[i], -1, p.durations.at(i), p.after_discontinuity.contains(i)};
        try {
            e.time_ms = std::stoll(fs::path(p.uris[i]).stem().string());
        } catch (std::exception const&) {
            ADD_FAILURE() << "no time in the name " << p.uris[i];
        }
        out.push_back(e);
    }
    return out;
}

// No segment longer than twice the target; one that does not start where the one before
// it ended follows a discontinuity.
void expect_segments_stay_segments(fs::path const& playlist) {
    auto const listed = entries(playlist);
    ASSERT_FALSE(listed.empty()) << playlist;
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(playlist.string() + " " + listed[i].uri);
        EXPECT_LE(listed[i].seconds, 2.0 * segment_s);
        if (i == 0)
            continue;
        int64_t const end = listed[i - 1].time_ms + static_cast<int64_t>(listed[i - 1].seconds * 1000);
        // EXTINF has a tenth of a second.
        if (std::abs(listed[i].time_ms - end) > 100) {
            EXPECT_TRUE(listed[i].discontinuity) << "a hole of " << listed[i].time_ms - end << " ms";
        }
    }
}

// The source: pictures numbered from 0, 25 a second, with a tone; and the damaged copy
// the player sends.
struct Source {
    Source(TempDir const& dir, int pictures) {
        live_source::make_part(dir, "clean.ts", {"libx264", 0, pictures});
        clean = read_file(dir / "clean.ts");
        damaged = clean;
        times = ts_retime::send_times(clean);
        programme = ts_retime::programme_of(clean);
        pictures_at = ts_retime::pes_starts(clean, programme.pid(h264));
    }

    // The PES of the stream of that type nearest after t seconds, counted on its PID.
    size_t pes_after(uint8_t type, double t) const {
        auto const starts = ts_retime::pes_starts(clean, programme.pid(type));
        size_t const at = ts_retime::packet_at(times, t);
        return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
    }

    std::string clean;
    std::string damaged;
    std::vector<double> times;
    ts_retime::Programme programme;
    std::vector<size_t> pictures_at;  // the packet that starts each picture
};

struct Damage {
    char const* name;
    int pictures;
    void (*apply)(Source& s);
    // The input is clean from here on, in seconds of the source.
    double clean_from_s;
    // The job starts when the player has sent this much.
    double job_starts_s = 0;
};

void PrintTo(Damage const& d, std::ostream* os) {
    *os << d.name;
}

class DamagedTimestampsJob : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTimestampsJob, TheChannelStaysOnTheAir) {
    auto const& c = GetParam();
    TempDir dir;
    Source source(dir, c.pictures);
    c.apply(source);
    ASSERT_EQ(source.damaged.size(), source.clean.size());

    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    std::optional<ts_retime::Player> player;
    if (c.job_starts_s > 0) {
        player.emplace(source.damaged, source.times, port);
        size_t const at = ts_retime::packet_at(source.times, c.job_starts_s);
        ASSERT_TRUE(wait_for([&] { return player->sent() >= at; }, time_bound(60s)));
    }
    Tessaline job(dir, damaged_feed_job(port, root), {"--log", "tsnormalizer=INFO"});
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    if (!player)
        player.emplace(source.damaged, source.times, port);

    // The pictures of the last two seconds but one listed (their first or one after it, as a
    // job that cannot keep up drops whole GOPs). A loaded machine runs the ladder well
    // behind real time: the wait goes on while the job lists segments, and ends when it
    // has listed none for a minute since the player sent its last.
    Segments seen(dir, "sd");
    auto const fetch = [&](std::string const& uri, fs::path const& file) -> std::optional<live_source::SystemTime> {
        std::error_code error;
        fs::create_hard_link(root / "sd" / uri, file, error);
        if (error)
            return std::nullopt;
        return std::chrono::file_clock::to_sys(fs::last_write_time(file));
    };
    int const wanted = c.pictures - 3 * rate;
    auto const reached = [&] {
        auto const numbers = seen.numbers();
        return std::any_of(numbers.begin(), numbers.end(), [&](int n) { return n >= wanted && n < c.pictures; });
    };
    size_t listed_count = 0;
    auto progress = Clock::now();
    bool const listed = job.until(
        [&] {
            seen.look(read_file(root / "sd/manifest.m3u8"), fetch);
            if (seen.seen().size() != listed_count || !player->done()) {
                listed_count = seen.seen().size();
                progress = Clock::now();
            }
            return reached() || Clock::now() > progress + time_bound(60s);
        },
        time_bound(600s));
    ASSERT_TRUE(job.running()) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << last_lines(job.err(), 60);
    // TSNormalizer, which sees every stream of the programme, decides on the source's
    // steps: no encoder has to take one as a discontinuity of its own.
    EXPECT_EQ(job.err().find("as a discontinuity"), std::string::npos) << last_lines(job.err(), 60);
    ASSERT_TRUE(listed) << "the job listed segments for ten minutes: " << seen.runs();
    auto const dropped = dropped_gops::dropped_of(job.err());

    for (auto const* quality : {"sd", "hd"}) {
        SCOPED_TRACE(quality);
        expect_segments_stay_segments(root / quality / "manifest.m3u8");
    }

    // Every segment has its sound, and after the damage its sound and pictures start
    // together: within a picture (and the sound frame that holds that time).
    int const settled = static_cast<int>((c.clean_from_s + 2 * segment_s) * rate) + rate;
    for (auto const& s : seen.seen()) {
        SCOPED_TRACE(s.listed.uri);
        std::istringstream packets(output_of(dir, {"ffprobe", "-v", "error", "-show_entries",
                                                   "packet=codec_type,pts_time", "-of", "csv=p=0", s.file.string()}));
        std::map<std::string, double> first;
        for (std::string line; std::getline(packets, line);)
            if (auto const comma = line.find(','); comma != std::string::npos)
                first.emplace(line.substr(0, comma), std::stod(line.substr(comma + 1)));
        ASSERT_TRUE(first.contains("audio")) << "no sound";
        ASSERT_TRUE(first.contains("video")) << "no pictures";
        if (!s.numbers.empty() && s.numbers.front() >= settled) {
            EXPECT_NEAR(first["audio"], first["video"], 1.0 / rate + 1024.0 / 48000);
        }
    }

    // Two segments after the input is clean again, the segments are on the source's clock:
    // each starts as long after its first picture was sent as the first of them does, and
    // the pictures go on one by one.
    std::optional<int64_t> lead_ms;
    std::vector<int> after;
    for (auto const& s : seen.seen()) {
        if (s.numbers.empty() || s.numbers.front() < settled || s.numbers.front() >= c.pictures)
            continue;
        SCOPED_TRACE(s.listed.uri + " from picture " + std::to_string(s.numbers.front()));
        auto const sent = player->sent_at(source.pictures_at.at(static_cast<size_t>(s.numbers.front())));
        int64_t const time_ms = std::stoll(fs::path(s.listed.uri).stem().string());
        int64_t const lead =
            time_ms - std::chrono::duration_cast<std::chrono::milliseconds>(sent.time_since_epoch()).count();
        if (!lead_ms) {
            lead_ms = lead;
            // The job puts its first picture on the wall clock as it reads it.
            EXPECT_LT(std::abs(lead), std::chrono::duration_cast<std::chrono::milliseconds>(time_bound(30s)).count());
        }
        EXPECT_NEAR(lead, *lead_ms, 100);
        after.insert(after.end(), s.numbers.begin(), s.numbers.end());
    }
    ASSERT_TRUE(lead_ms) << "no segment after the damage: " << seen.runs();
    // The pictures go on one by one up to the one waited for, but for the whole GOPs the
    // job said it dropped.
    SCOPED_TRACE("pictures listed: " + seen.runs());
    dropped_gops::expect_runs(after, {1, c.pictures, wanted}, dropped);
    if (HasFailure())
        std::cerr << "the job's own lines:\n" << engine_lines(job.err(), 150);
}

Damage const damages[] = {
    {"OneVideoPesTenSecondsAhead", 600,
     [](Source& s) {
         ts_retime::shift_pes_run(s.damaged, s.programme.pid(h264), s.pes_after(h264, 8), 1, 10 * ts_retime::clock_hz);
     },
     9},
    {"OneAudioPesAMinuteAhead", 600,
     [](Source& s) {
         ts_retime::shift_pes_run(s.damaged, s.programme.pid(aac), s.pes_after(aac, 8), 1, 60 * ts_retime::clock_hz);
     },
     9},
    {"OneVideoPesAnHourBack", 600,
     [](Source& s) {
         ts_retime::shift_pes_run(s.damaged, s.programme.pid(h264), s.pes_after(h264, 8), 1,
                                  -3600 * ts_retime::clock_hz);
     },
     9},
    {"AHalfSecondOfAudioAnHourAhead", 600,
     [](Source& s) {
         ts_retime::shift_pes_run(s.damaged, s.programme.pid(aac), s.pes_after(aac, 8),
                                  s.pes_after(aac, 8.5) - s.pes_after(aac, 8), 3600 * ts_retime::clock_hz);
     },
     9},
    {"StretchesOnWrongPids", 900,
     [](Source& s) {
         for (auto const& [from, to, seed] : {std::tuple{6.0, 10.0, 1u}, std::tuple{14.0, 18.0, 2u}})
             ts_retime::move_to_pids(s.damaged, ts_retime::packet_at(s.times, from), ts_retime::packet_at(s.times, to),
                                     seed);
     },
     18},
    {"AJobStartedDuringTheDamage", 800,
     [](Source& s) {
         // The PES are counted on the clean PIDs: they are moved before the packets are.
         for (double t : {3.5, 5.0, 7.2, 9.9})
             ts_retime::shift_pes_run(s.damaged, s.programme.pid(h264), s.pes_after(h264, t), 1,
                                      static_cast<int64_t>(t * 7919) * ts_retime::clock_hz);
         for (double t : {4.2, 6.1, 8.4})
             ts_retime::shift_pes_run(s.damaged, s.programme.pid(aac), s.pes_after(aac, t), 1,
                                      static_cast<int64_t>(t * 7919) * ts_retime::clock_hz);
         ts_retime::move_to_pids(s.damaged, 0, ts_retime::packet_at(s.times, 12), 3);
     },
     12, 3},
    // The whole programme's clock, PCR and every PES, jumps for good (an upstream encoder
    // restarted): after a second of confirmation every stream follows it by one shift,
    // and the segments go on without a hole.
    {"TheProgrammeJumpsTwoHoursAhead", 600,
     [](Source& s) {
         ts_retime::shift_programme_from(s.damaged, ts_retime::packet_at(s.times, 8), 2 * 3600 * ts_retime::clock_hz);
     },
     8},
    {"TheProgrammeStepsTenMinutesBack", 600,
     [](Source& s) {
         ts_retime::shift_programme_from(s.damaged, ts_retime::packet_at(s.times, 8), -600 * ts_retime::clock_hz);
     },
     8},
    // A stray PES on each stream within seconds, hours ahead: the streams must neither
    // follow them nor go apart.
    {"StrayPesOnEveryStream", 700,
     [](Source& s) {
         ts_retime::shift_pes_run(s.damaged, s.programme.pid(h264), s.pes_after(h264, 6), 1,
                                  8 * 3600 * ts_retime::clock_hz);
         ts_retime::shift_pes_run(s.damaged, s.programme.pid(aac), s.pes_after(aac, 7), 1,
                                  22 * 3600 * ts_retime::clock_hz);
     },
     8},
};

INSTANTIATE_TEST_SUITE_P(Damages, DamagedTimestampsJob, ::testing::ValuesIn(damages),
                         [](::testing::TestParamInfo<Damage> const& info) { return std::string(info.param.name); });

}  // namespace
