// The shipped live example (examples/live-udp-hls.info) at its real size and ladder, fed
// over UDP in real time a 1280x720 25p H.264/AAC stream of about 2.5 Mb/s whose pictures
// carry their number, with seconds of garbage sound timestamps or a step of the whole
// programme's clock, as shipped or without its TSNormalizer (AVRenum then judges the
// times alone). A glitch never becomes the timeline, and a step is followed by both
// streams alike: two segment lengths after clean input every segment has its sound and
// pictures, nothing is told out of order any more, each segment is named within a segment
// length of the wall clock its first picture was sent at, the playlist numbers its
// segments one by one, and the job ends well at the stop.

#include <signal.h>

#include <random>
#include <sstream>

#include "examples_helpers.hpp"
#include "live_source.hpp"
#include "media_playlist.hpp"
#include "ts_retime.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;
using job_test::live_source::Segments;

// Named: the job tests are compiled in batches, whose unnamed namespaces are one.
namespace timeline_glitch {

constexpr int segment_s = 4;
constexpr int rate = live_source::rate;
constexpr uint8_t h264 = 0x1b;
constexpr uint8_t aac = 0x0f;

std::string example_job(int port, fs::path const& root, bool normalizer) {
    std::vector<examples_test::Change> changes{
        {R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
        {R"(docroot hls\b)", "docroot " + root.string()}};
    if (!normalizer)
        changes.push_back({R"(\n *norm \{ class TSNormalizer \})", ""});
    return examples_test::changed_example("live-udp-hls.info", changes);
}

// Pictures numbered from 0 (live_source's bands, drawn small and scaled up, with noise
// that gives the encoder a contribution feed's rate), 25 a second, with a stereo tone.
void make_source(TempDir const& dir, std::string const& name, int pictures) {
    std::string const bit = "mod(floor(N/pow(2,floor(X*" + std::to_string(live_source::bands) + "/W))),2)";
    make_media(dir, name,
               "-f lavfi -i color=black:size=20x2:rate=25,format=yuv420p,geq=lum='if(" + bit + ",235,16)':cb='if(" +
                   bit + ",200,56)':cr='if(" + bit +
                   ",56,200)',scale=1280:720:flags=neighbor,noise=alls=10:allf=t -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000 -frames:v " +
                   std::to_string(pictures) + " -t " + std::to_string(pictures / rate) +
                   " -c:v libx264 -preset veryfast -b:v 2300k -maxrate 2500k -bufsize 2500k -g 50 -sc_threshold 0 "
                   "-c:a aac -ac 2 -b:a 128k -f mpegts");
}

// What the player sends: the stream's packets and their send times, and where each
// picture starts in them.
struct Sent {
    Sent(TempDir const& dir, int pictures) {
        make_source(dir, "clean.ts", pictures);
        ts = read_file(dir / "clean.ts");
        times = ts_retime::send_times(ts);
        programme = ts_retime::programme_of(ts);
        for (size_t at : ts_retime::pes_starts(ts, programme.pid(h264)))
            picture_at.emplace_back(at);
    }

    size_t packet_at(double t) const { return ts_retime::packet_at(times, t); }

    std::string ts;
    std::vector<double> times;
    ts_retime::Programme programme;
    std::vector<std::optional<size_t>> picture_at;
};

struct Case {
    char const* name;
    int pictures;
    void (*apply)(Sent& s);
    // The input is clean from here on (and the sender goes on without a stop), in seconds
    // of the player.
    double clean_from_s;
    // The example's TSNormalizer stays in front of AVRenum.
    bool normalizer = true;
};

void PrintTo(Case const& c, std::ostream* os) {
    *os << c.name;
}

class TimelineGlitchJob : public ::testing::TestWithParam<Case> {};

TEST_P(TimelineGlitchJob, NeverBecomesTheTimeline) {
    auto const& c = GetParam();
    TempDir dir;
    Sent sent(dir, c.pictures);
    c.apply(sent);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, example_job(port, root, c.normalizer));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    ts_retime::Player player(sent.ts, sent.times, port);

    Segments seen(dir, "hd");
    auto const fetch = [&](std::string const& uri, fs::path const& file) -> std::optional<live_source::SystemTime> {
        std::error_code error;
        fs::create_hard_link(root / "hd" / uri, file, error);
        if (error)
            return std::nullopt;
        return std::chrono::file_clock::to_sys(fs::last_write_time(file));
    };
    // The numbers the playlist gives the segments as they come.
    std::vector<int64_t> numbers;
    auto const look = [&] {
        auto const text = read_file(root / "hd/manifest.m3u8");
        size_t const before = seen.seen().size();
        seen.look(text, fetch);
        auto const p = media_playlist(text);
        for (size_t i = before; i < seen.seen().size(); ++i)
            numbers.push_back(p.number_of(seen.seen()[i].listed.uri).value_or(-1));
    };
    double const settled_s = c.clean_from_s + 2 * segment_s;
    // The last segments are cut by the stop (a hole the timeline moved on by counts in
    // their length): the pictures three segment lengths before the end.
    int const wanted = c.pictures - 3 * segment_s * rate;
    std::optional<size_t> log_settled;
    auto const reached = [&] {
        auto const all = seen.numbers();
        return std::any_of(all.begin(), all.end(), [&](int n) { return n >= wanted; });
    };
    bool const listed = job.until(
        [&] {
            look();
            if (!log_settled && player.sent() >= sent.packet_at(settled_s))
                log_settled = job.err().size();
            return player.done();
        },
        time_bound(Clock::duration(std::chrono::seconds(c.pictures / rate + 60))));
    // What the player sent last is listed within a few segment lengths.
    job.until(
        [&] {
            look();
            return reached();
        },
        time_bound(30s));
    ASSERT_TRUE(job.running()) << last_lines(job.err(), 60);
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << last_lines(job.err(), 60);
    ASSERT_TRUE(listed) << seen.runs();
    EXPECT_TRUE(reached()) << "the last pictures were never listed: " << seen.runs() << "\n"
                           << last_lines(job.err(), 80);
    ASSERT_TRUE(log_settled);
    EXPECT_EQ(job.err().find("out of order", *log_settled), std::string::npos) << job.err().substr(*log_settled, 3000);

    // The playlist numbers its segments one by one.
    for (size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << seen.seen()[i].listed.uri;

    // The first picture sent once the input settled.
    int settled = c.pictures;
    for (int n = 0; n < c.pictures && settled == c.pictures; ++n)
        if (auto const at = sent.picture_at[static_cast<size_t>(n)]; at && sent.times[*at] >= settled_s)
            settled = n;
    size_t checked = 0;
    for (auto const& s : seen.seen()) {
        if (s.numbers.empty() || s.numbers.front() < settled || s.numbers.front() >= c.pictures)
            continue;
        SCOPED_TRACE(s.listed.uri + " from picture " + std::to_string(s.numbers.front()));
        ++checked;
        // Sound and pictures.
        std::string const kinds = output_of(
            dir, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", s.file.string()});
        EXPECT_NE(kinds.find("audio"), std::string::npos) << "no sound";
        EXPECT_NE(kinds.find("video"), std::string::npos) << "no pictures";
        // Named within a segment length of the wall clock its first picture was sent at.
        auto const at = sent.picture_at.at(static_cast<size_t>(s.numbers.front()));
        ASSERT_TRUE(at) << "a picture the player never sent";
        int64_t const sent_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(player.sent_at(*at).time_since_epoch()).count();
        int64_t const name_ms = std::stoll(fs::path(s.listed.uri).stem().string());
        EXPECT_LE(std::abs(name_ms - sent_ms), segment_s * 1000) << "named " << name_ms - sent_ms << " ms off";
    }
    EXPECT_GE(checked, 2u) << seen.runs();
}

// Every sound PES of four seconds gets a garbage time: runs that agree with each other
// for a while (a mux whose sound clock is damaged) between times anywhere on the 33-bit
// clock, as damaged PES headers give.
void garbage_sound(Sent& s) {
    auto const starts = ts_retime::pes_starts(s.ts, s.programme.pid(aac));
    std::mt19937 pick(87);
    size_t n = 0;
    int64_t run_shift = 3507955838;
    for (size_t at : starts) {
        double const t = s.times[at];
        if (t < 8 || t >= 12)
            continue;
        if (n++ % 60 == 0)
            run_shift = static_cast<int64_t>(pick() % (ts_retime::wrap / 2)) + ts_retime::clock_hz * 100;
        int64_t const shift = n % 60 < 40 ? run_shift : static_cast<int64_t>(pick() % ts_retime::wrap);
        ts_retime::shift_pes(s.ts, at, shift);
    }
}

// An upstream encoder started again with its clock ten minutes back, at 8 s.
void programme_steps_back(Sent& s) {
    ts_retime::shift_programme_from(s.ts, s.packet_at(8), -600 * ts_retime::clock_hz);
}

Case const cases[] = {
    {"GarbageSoundTimesForFourSeconds", 1000, garbage_sound, 12},
    {"GarbageSoundTimesWithoutANormalizer", 1000, garbage_sound, 12, false},
    {"TheProgrammeStepsTenMinutesBackWithoutANormalizer", 1000, programme_steps_back, 10, false},
};

INSTANTIATE_TEST_SUITE_P(Feeds, TimelineGlitchJob, ::testing::ValuesIn(cases),
                         [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

}  // namespace timeline_glitch
