// The live ladder of the README's example for network sources, fed over UDP by the ffmpeg
// program: a source that pauses and comes back with its clock back (an upstream encoder
// started again), or comes back at once (a playout loop), is on the air again within two
// segments, picture by picture and with the sound of both channels, and the job goes on.
// With FillGap after the decoders the channel stays on the air through the pause, and the
// source, whose clock stopped, ran on or starts again, is back within two segments of its
// return.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "audio_media_helpers.hpp"
#include "busy_load.hpp"
#include "dropped_gops.hpp"
#include "live_source.hpp"
#include "media_playlist.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;
using job_test::dropped_gops::dropped_of;
using job_test::dropped_gops::expect_runs;
using job_test::dropped_gops::gop;
using job_test::dropped_gops::told_dropped;
using job_test::live_source::bands;  // read back by picture_numbers
using job_test::live_source::picture_numbers;

namespace {

constexpr int pictures = 300;  // 12 s at 25 a second: GOPs the job drops leave it segments after a return
constexpr int segment_s = 2;
constexpr double left_hz = 440;
constexpr double right_hz = 660;
constexpr double sample_rate = 48000;

// Each picture carries its number, from first on: band b from the left is light when bit
// b is set, dark otherwise, in the luma and in both chroma planes (U high and V low for
// light). The left channel sounds 440 Hz and the right one 660 Hz. H.264 (with B-frames
// unless told otherwise) and AAC. The sound stops half a second before the pictures, as
// the ffmpeg program's muxer ends with the pictures it was told to stop at; or, for
// whole_sound, lasts as long as the pictures, to its last AAC frame, which ends after them.
fs::path numbered_media(TempDir const& dir, std::string const& name = "numbered.ts", int first = 0,
                        int count = pictures, bool bframes = true, bool whole_sound = false) {
    std::string const bit =
        "mod(floor((N+" + std::to_string(first) + ")/pow(2,floor(X*" + std::to_string(bands) + "/W))),2)";
    std::string const seconds = std::to_string(count / 25);
    std::string const length = whole_sound ? ":duration=" + seconds : "";
    make_media(dir, name,
               "-f lavfi -i color=black:size=320x240:rate=25" + length + ",format=yuv420p,geq=lum='if(" + bit +
                   ",235,16)':cb='if(" + bit + ",200,56)':cr='if(" + bit +
                   ",56,200)' -f lavfi -i sine=frequency=440:sample_rate=48000" + length +
                   " -f lavfi -i sine=frequency=660:sample_rate=48000" + length +
                   " -filter_complex [1:a][2:a]join=inputs=2:channel_layout=stereo[a] -map 0:v -map [a] " +
                   (whole_sound ? "" : "-frames:v " + std::to_string(count) + " -t " + seconds) +
                   " -c:v libx264 -preset ultrafast -bf " + (bframes ? "2" : "0") + " -g 25 -c:a aac -f mpegts");
    return dir / name;
}

// One of the README's examples with the test's port and folder, 2 s segments and a
// playlist window of window_ms: four of them by default, so that the media sequence moves
// within the test.
std::string example_job(int port, fs::path const& root, std::string const& example = "live-udp-hls.info",
                        int window_ms = 8000) {
    std::string config = read_file(fs::path(TESSALINE_SOURCE_DIR "/examples") / example);
    std::vector<std::pair<std::string, std::string>> changes{
        {R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
        {R"(docroot hls\b)", "docroot " + root.string()},
        {R"(segment_length 4\b)", "segment_length " + std::to_string(segment_s)},
        {R"(window_ms 30000\b)", "window_ms " + std::to_string(window_ms)}};
    for (auto const& [from, to] : changes) {
        EXPECT_TRUE(std::regex_search(config, std::regex(from))) << from;
        config = std::regex_replace(config, std::regex(from), to);
    }
    return config;
}

// Per channel of the segment's sound: its level (RMS, dB) and zero crossings a sample.
struct ChannelSound {
    double rms_db;
    double crossings;
};

std::vector<ChannelSound> channel_sound(TempDir const& dir, fs::path const& segment) {
    Child stats(
        {"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-v", "info", "-i", segment.string(), "-map", "0:a", "-af",
         "astats=measure_perchannel=RMS_level+Zero_crossings_rate:measure_overall=none", "-f", "null", "-"},
        dir.path(), "astats");
    EXPECT_EQ(stats.wait(), 0) << stats.err();
    std::vector<ChannelSound> out;
    std::istringstream in(stats.err());
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("RMS level dB: "); at != std::string::npos)
            out.push_back({std::stod(line.substr(at + 14)), 0});
        else if (auto z = line.find("Zero crossings rate: "); z != std::string::npos && !out.empty())
            out.back().crossings = std::stod(line.substr(z + 21));
    }
    return out;
}

// How many of the media's last pictures are shown after its sound has ended (numbered_media
// ends the sound before the pictures), from the ends of its streams.
int pictures_past_sound(TempDir const& dir, fs::path const& media) {
    std::istringstream in(output_of(dir, {"ffprobe", "-v", "error", "-show_entries",
                                          "stream=codec_type,start_time,duration", "-of", "csv=p=0", media.string()}));
    std::optional<double> video_end, audio_end;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind, start, duration;
        if (!std::getline(fields, kind, ',') || !std::getline(fields, start, ',') || !std::getline(fields, duration))
            continue;
        (kind == "video" ? video_end : audio_end) = std::stod(start) + std::stod(duration);
    }
    EXPECT_TRUE(video_end && audio_end) << media;
    return video_end && audio_end ? static_cast<int>(std::ceil(std::max(*video_end - *audio_end, 0.0) / 0.04)) : 0;
}

// When the segment's first picture is shown, in seconds of its timeline.
double picture_start(TempDir const& dir, fs::path const& segment) {
    std::string const start = output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=start_time", "-of", "csv=p=0", segment.string()});
    return std::stod("0" + start);
}

using SystemTime = std::chrono::system_clock::time_point;

// The ffmpeg program sending a file in real time to the job's port, as a live encoder
// does, runs times, with the same timestamps; each run follows the end of the one before
// after the pause. Before each run it prints the wall-clock time in nanoseconds.
class Sender : public Child {
public:
    Sender(TempDir const& dir, fs::path const& media, int port, std::chrono::seconds pause, int runs)
        : Child({"sh", "-c",
                 "send() { date +%s%N && ffmpeg -hide_banner -loglevel error -nostdin -re -i '" + media.string() +
                     "' -c copy -f mpegts udp://127.0.0.1:" + std::to_string(port) + "; }; send && for i in $(seq " +
                     std::to_string(runs - 1) + "); do sleep " + std::to_string(pause.count()) + " && send; done"},
                dir.path(), "sender") {}

    // When each run began, of those that have.
    std::vector<SystemTime> runs() const { return job_test::live_source::times_printed(out()); }
};

// A segment as the test saw it listed: when its file was written, and its files of both
// qualities, kept by a link of their own (the job deletes segments that leave the window).
struct Seen {
    SystemTime written;
    std::string uri;
    fs::path sd;
    fs::path hd;
    size_t sd_pictures = 0;
};

struct ReturnCase {
    char const* name;
    std::chrono::seconds pause;
    int runs = 2;
    bool whole_sound = false;
};

void PrintTo(ReturnCase const& c, std::ostream* os) {
    *os << c.name;
}

// The number of every picture of the segments of one quality, in order.
std::vector<int> numbers_of(TempDir const& dir, std::vector<Seen> const& seen, fs::path Seen::*quality) {
    std::vector<int> numbers;
    for (auto const& s : seen) {
        auto const more = picture_numbers(dir, s.*quality);
        numbers.insert(numbers.end(), more.begin(), more.end());
    }
    return numbers;
}

// The first picture lower than the one before it: where the source came back.
std::optional<size_t> return_of(std::vector<int> const& numbers) {
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] < numbers[i - 1])
            return i;
    return std::nullopt;
}

// The job's segments as the test sees them listed, in both qualities.
template <class Case>
class ReturnJob : public ::testing::TestWithParam<Case> {
protected:
    // Keeps the newly listed segments and notes the playlist's sequence.
    void look(fs::path const& root) {
        auto const sd = media_playlist(read_file(root / "sd/manifest.m3u8"));
        if (sd.first >= 0)
            sequences.emplace_back(std::chrono::system_clock::now(), sd.first);
        for (auto const& uri : sd.uris) {
            if (!listed.insert(uri).second)
                continue;
            Seen s{std::chrono::file_clock::to_sys(fs::last_write_time(root / "sd" / uri)), uri,
                   dir / ("sd-" + std::to_string(seen.size()) + ".ts"),
                   dir / ("hd-" + std::to_string(seen.size()) + ".ts")};
            std::error_code sd_error, hd_error;
            fs::create_hard_link(root / "sd" / uri, s.sd, sd_error);
            fs::create_hard_link(root / "hd" / uri, s.hd, hd_error);
            if (sd_error || hd_error)
                ADD_FAILURE() << uri << " was gone before the test kept it";
            seen.push_back(s);
        }
    }

    // The sd picture numbers of every segment listed so far.
    std::vector<int> const& listed_numbers() {
        for (; read < seen.size(); ++read) {
            auto const more = picture_numbers(dir, seen[read].sd);
            seen[read].sd_pictures = more.size();
            numbers.insert(numbers.end(), more.begin(), more.end());
        }
        return numbers;
    }

    // The pictures of the source's second run listed so far.
    size_t returned_pictures() {
        auto const back = return_of(listed_numbers());
        return back ? numbers.size() - *back : 0;
    }

    // The segment that holds picture i of numbers.
    size_t segment_of(size_t i) const {
        size_t segment = 0;
        for (size_t end = seen[0].sd_pictures; end <= i && segment + 1 < seen.size(); end += seen[segment].sd_pictures)
            ++segment;
        return segment;
    }

    // The segments listed, with the number of their first sd picture, to tell with a failure.
    std::string listing() const {
        std::ostringstream out;
        for (size_t i = 0, at = 0; i < seen.size(); at += seen[i++].sd_pictures)
            out << seen[i].uri << ": " << seen[i].sd_pictures << " pictures from "
                << (at < numbers.size() ? std::to_string(numbers[at]) : "none") << "\n";
        return out.str();
    }

    TempDir dir;
    std::set<std::string> listed;
    std::vector<Seen> seen;
    std::vector<std::pair<SystemTime, int64_t>> sequences;
    // The sd picture numbers of the first segments seen.
    std::vector<int> numbers;
    size_t read = 0;
};

using SourceReturnJob = ReturnJob<ReturnCase>;

// Where each run after the first begins among the numbers.
std::vector<size_t> returns_of(std::vector<int> const& numbers) {
    std::vector<size_t> out;
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] < numbers[i - 1])
            out.push_back(i);
    return out;
}

TEST_P(SourceReturnJob, LadderIsBackOnTheAirWithinTwoSegments) {
    auto const media = numbered_media(dir, "numbered.ts", 0, pictures, true, GetParam().whole_sound);
    auto const source = channel_sound(dir, media);
    ASSERT_EQ(source.size(), 2u);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    std::string const config = example_job(port, root);
    ASSERT_FALSE(HasFailure());
    Tessaline job(dir, config, {"--log", "tsnormalizer=INFO"});
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    int const runs = GetParam().runs;
    Sender sender(dir, media, port, GetParam().pause, runs);
    // Four seconds of the last run's pictures listed (its picture 99 or one after it), and a
    // segment after the first return's. A job that cannot keep up drops whole GOPs, also
    // those after the last segment it lists (a live job closes a segment with the next
    // picture): the wait also ends once the sender has ended and the job has listed
    // nothing more for 20 s. The bound is for a job that is stuck (on a loaded machine the
    // ladder runs well behind real time).
    constexpr int waited_for = 99;
    size_t listed_count = 0;
    auto quiet_since = Clock::now();
    bool const listed = wait_for(
        [&] {
            look(root);
            if (!job.running() || sender.status().value_or(0) != 0)
                return true;
            auto const returns = returns_of(listed_numbers());
            if (static_cast<int>(returns.size()) == runs - 1 && numbers.back() >= waited_for &&
                segment_of(returns.front()) + 1 < seen.size())
                return true;
            if (!sender.status() || seen.size() != listed_count) {
                listed_count = seen.size();
                quiet_since = Clock::now();
            }
            return Clock::now() > quiet_since + time_bound(std::chrono::seconds(20));
        },
        time_bound(std::chrono::seconds(30 + 30 * runs)));
    ASSERT_TRUE(job.running()) << "status " << job.status().value_or(-1) << "\n" << job.err();
    ASSERT_EQ(sender.status().value_or(0), 0) << sender.err();
    ASSERT_TRUE(listed) << listing() << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    // Both streams took each step back as a jump.
    EXPECT_EQ(count(job.err(), "Detected timestamp jump in stream"), 2u * static_cast<size_t>(runs - 1)) << job.err();
    auto const run_starts = sender.runs();
    ASSERT_EQ(run_starts.size(), static_cast<size_t>(runs)) << sender.out();
    auto const back_at = run_starts[1];

    // Both qualities, picture by picture.
    returned_pictures();
    auto const back = return_of(numbers);
    ASSERT_TRUE(back);
    auto const dropped = dropped_of(job.err());
    expect_runs(numbers, {runs, pictures, waited_for}, dropped);
    expect_runs(numbers_of(dir, seen, &Seen::hd), {runs, pictures, waited_for}, dropped);

    // A segment is written once the first picture after it has come through the job, some
    // time after that picture was sent: the job's lag. The segment of the return holds at
    // most a segment of the second run's pictures (a GOP the job dropped is not in it and
    // moves its end on), and the return adds less than a segment to the worst lag before
    // it and the drift of the job's pace (a loaded machine runs the ladder further and
    // further behind real time, and by seconds more or less from one segment to the
    // next): on a machine that keeps pace, the return is on the air within two segment
    // durations.
    std::vector<size_t> first_picture;
    for (size_t i = 0, at = 0; i < seen.size(); at += seen[i++].sd_pictures)
        first_picture.push_back(at);
    size_t seam = 0;
    while (seam + 1 < seen.size() && first_picture[seam + 1] <= *back)
        ++seam;
    ASSERT_GE(seam, 2u) << listing() << job.err();
    ASSERT_LT(seam + 1, seen.size()) << listing() << job.err();
    auto const lag = [&](size_t segment) {
        size_t const next = first_picture[segment + 1];
        auto const sent =
            (next < *back ? run_starts[0] : run_starts[1]) + std::chrono::milliseconds(40 * numbers[next]);
        return seen[segment].written - sent;
    };
    EXPECT_LE(first_picture[seam + 1] - *back, static_cast<size_t>(segment_s * 25)) << listing() << dropped.told;
    std::ostringstream lags;
    auto worst = lag(1);
    for (size_t segment = 1; segment <= seam; ++segment) {
        lags << std::chrono::duration<double>(lag(segment)).count() << " s ";
        if (segment < seam)
            worst = std::max(worst, lag(segment));
    }
    auto const drift = lag(seam - 1) - lag(seam - 2);
    EXPECT_LE(lag(seam), worst + std::max(drift, {}) + time_bound(std::chrono::seconds(segment_s)))
        << "lags from the second segment to the return's: " << lags.str();

    // Every segment after the one of the return sounds like the source on both channels:
    // the left tone on the left, the right tone on the right, at the source's level.
    for (auto it = seen.begin() + static_cast<std::ptrdiff_t>(seam) + 1; it != seen.end(); ++it) {
        SCOPED_TRACE(it->uri);
        auto const channels = channel_sound(dir, it->sd);
        ASSERT_EQ(channels.size(), 2u);
        for (size_t c = 0; c < 2; ++c) {
            EXPECT_NEAR(channels[c].rms_db, source[c].rms_db, 1.5) << "channel " << c;
            EXPECT_NEAR(channels[c].crossings, 2 * (c == 0 ? left_hz : right_hz) / sample_rate, 0.002)
                << "channel " << c;
        }
    }

    // The playlist's window kept moving on after the return.
    ASSERT_FALSE(sequences.empty());
    int64_t at_return = -1;
    for (size_t i = 0; i < sequences.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(sequences[i - 1].second, sequences[i].second);
        }
        if (sequences[i].first <= back_at)
            at_return = sequences[i].second;
    }
    EXPECT_GT(sequences.back().second, at_return);
    expect_every_module_in_place(job.err());
}

ReturnCase const return_cases[] = {
    {"AfterAPause", 3s},
    {"InALoop", 0s},
    // A playout loop of a file with B-pictures, whose sound ends after its pictures: at each
    // loop the pictures take the sound's larger shift, and none is lost to it.
    {"InALoopFourTimes", 0s, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Sources, SourceReturnJob, ::testing::ValuesIn(return_cases),
                         [](::testing::TestParamInfo<ReturnCase> const& info) { return std::string(info.param.name); });

// The live chain with FillGap after its decoders (the README's examples/live-udp-fill-hls.info),
// fed by the ffmpeg program: 10 s of the source, a pause, and the source back with the
// next part of the stream or, started again, with the file from its start. The job's
// input takes about 5 s of the first part to find its streams: what is left puts at
// least two segments of the programme on the air before the gap.
constexpr int first_part = 250;
constexpr int second_part = 300;
// Pictures in a row that are one and the same: the fill, not the programme.
constexpr size_t frozen_run = 25;

// The source's clock when it comes back.
enum class SourceClock {
    stopped,       // it goes on from where it stopped: a playout that was paused
    ran_on,        // it ran on through the pause: a live encoder whose output was cut off
    starts_again,  // from the start: an upstream encoder started again
};

struct PauseCase {
    char const* name;
    std::chrono::seconds pause;
    SourceClock clock;
    bool evergreen;  // an always-on source ahead of FillGap
    bool loaded;     // a busy loop per processor beside the job while it runs
};

void PrintTo(PauseCase const& c, std::ostream* os) {
    *os << c.name;
}

// The ffmpeg program sending a file in real time to the job's port, its timestamps moved
// on by offset_ms.
std::vector<std::string> sender_argv(fs::path const& media, int port, int offset_ms) {
    return {"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-re",
            "-i",
            media.string(),
            "-c",
            "copy",
            "-output_ts_offset",
            std::to_string(offset_ms) + "ms",
            "-f",
            "mpegts",
            "udp://127.0.0.1:" + std::to_string(port)};
}

// The wall-clock second that a log line of the job carries.
std::optional<int64_t> logged_second(std::string const& line) {
    if (line.size() < 3 || line[0] != '[')
        return std::nullopt;
    return std::stoll(line.substr(1, line.find(']') - 1));
}

// How long the job saw its source silent up to a moment: at least and at most.
struct PauseSeen {
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
};

// When the source fell silent as the job saw it, from FillGap's line on finding it silent:
// "its source gave nothing for N ms", written in the wall-clock second the line carries and
// before the test read it. A job behind its input sees a pause begin later than the
// sender's end.
class SilenceStart {
public:
    // Takes the first such line written from the second before `after` on (the test may
    // notice the sender's end late), once the job's log holds one.
    void look(Child const& job, SystemTime after) {
        if (_latest)
            return;
        std::string const log = job.err();
        auto const read = std::chrono::system_clock::now();
        auto const after_s = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count();
        std::string const told = "its source gave nothing for ";
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            auto const at = line.find(told);
            auto const second = logged_second(line);
            if (at == std::string::npos || line.find("[fillgap]") == std::string::npos || !second ||
                *second < after_s - 1)
                continue;
            std::chrono::milliseconds const silent(std::stoll(line.substr(at + told.size())));
            SystemTime const written{std::chrono::seconds(*second)};
            _earliest = written - silent;
            _latest = std::min<SystemTime>(written + 1s, read) - silent;
            _line = line;
            return;
        }
    }

    // The silence the job saw up to a moment, once told.
    std::optional<PauseSeen> until(SystemTime moment) const {
        if (!_latest)
            return std::nullopt;
        return PauseSeen{std::chrono::floor<std::chrono::milliseconds>(moment - *_latest),
                         std::chrono::ceil<std::chrono::milliseconds>(moment - _earliest)};
    }

    std::string const& line() const { return _line; }

private:
    SystemTime _earliest;
    std::optional<SystemTime> _latest;
    std::string _line;
};

// FillGap's moves of the channel's timeline and its drops, from the job's log: what a
// failure of the timeline's checks needs to be understood.
std::string timeline_moves(std::string const& log) {
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line.find("[fillgap]") != std::string::npos &&
            (line.find("timeline") != std::string::npos || line.find("shift") != std::string::npos ||
             line.find("jump") != std::string::npos || line.find("drop pkt") != std::string::npos))
            out += line + "\n";
    return out;
}

// FillGap's fills, moves and drops from the wall-clock second of the return on: where a
// segment's sound went short.
std::string fills_after(std::string const& log, std::chrono::system_clock::time_point back) {
    auto const back_s = std::chrono::duration_cast<std::chrono::seconds>(back.time_since_epoch()).count();
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line.find("[fillgap]") != std::string::npos && logged_second(line).value_or(0) >= back_s)
            out += line + "\n";
    return out;
}

// The most slots FillGap told it filled in front of a returning picture of the video
// stream (its decoder, "decode"), from the wall-clock second before the return on: where
// the source's clock ran on, the hole between where the fill had got to and the source's
// time, however late the fill's last passes came.
size_t told_return_hole(std::string const& log, std::chrono::system_clock::time_point back) {
    static std::regex const hole(R"(\{fill\} decode: this_pts -?\d+, expected -?[\d.]+, delta (\d+), step ([\d.]+))");
    auto const back_s = std::chrono::duration_cast<std::chrono::seconds>(back.time_since_epoch()).count();
    std::istringstream lines(log);
    size_t most = 0;
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (logged_second(line).value_or(0) >= back_s - 1 && std::regex_search(line, m, hole))
            most = std::max(most, static_cast<size_t>(std::ceil(std::stod(m[1]) / std::stod(m[2]))));
    return most;
}

// The job's whole log from the wall-clock second before the return on: which module held
// the returning source back.
std::string log_after(std::string const& log, std::chrono::system_clock::time_point back) {
    auto const back_s = std::chrono::duration_cast<std::chrono::seconds>(back.time_since_epoch()).count();
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (logged_second(line).value_or(0) >= back_s - 1)
            out += line + "\n";
    return out;
}

// The README's example with FillGap after its decoders, as the lightest ladder that shows
// the return: small pictures, the fastest preset. Every segment stays listed for the whole
// test: on a loaded machine the test reads the pictures of each new segment slower than a
// short window moves on.
std::string filled_job(int port, fs::path const& root) {
    std::string config = example_job(port, root, "live-udp-fill-hls.info", 600000);
    for (auto const& [from, to] :
         {std::pair<std::string, std::string>{R"(width 1280\s+height 720)", "width 320\n height 180"},
          {R"(width 640\s+height 360)", "width 160\n height 90"},
          {R"(preset veryfast)", "preset ultrafast"}}) {
        EXPECT_TRUE(std::regex_search(config, std::regex(from))) << from;
        config = std::regex_replace(config, std::regex(from), to);
    }
    return config;
}

using FilledSourceReturnJob = ReturnJob<PauseCase>;

TEST_P(FilledSourceReturnJob, TheGapIsFilledOnTimeAndTheProgrammeIsBackWithinTwoSegments) {
    auto const& c = GetParam();
    bool const restarted = c.clock == SourceClock::starts_again;
    // Parts of one stream encoded apart follow on in decoding time only without B-frames;
    // across a pause in its clock they need not, and the decoder holds the last pictures
    // of the first part back until the source comes back.
    bool const bframes = c.clock != SourceClock::stopped;
    auto const first = numbered_media(dir, "first.ts", 0, first_part, bframes);
    auto const second = restarted ? numbered_media(dir, "whole.ts", 0, first_part + second_part)
                                  : numbered_media(dir, "second.ts", first_part, second_part, bframes);
    auto const source = channel_sound(dir, first);
    ASSERT_EQ(source.size(), 2u);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    std::string config = filled_job(port, root);
    ASSERT_FALSE(HasFailure());
    if (c.evergreen) {
        std::regex const fill(R"(fill \{ class FillGap \})");
        ASSERT_TRUE(std::regex_search(config, fill));
        config = std::regex_replace(config, fill,
                                    "always { class Evergreen\n width 320\n height 240\n sample_rate 48000\n"
                                    " sample_fmt fltp\n start_ms 500 }\n$&");
    }
    std::optional<BusyLoad> load;
    if (c.loaded)
        load.emplace(dir);
    Tessaline job(dir, config, {"--log", "fillgap=INFO", "--log", "tsnormalizer=INFO"});
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    // Each turn keeps the newly listed segments.
    auto const watch = [&](auto done, Clock::duration within) {
        return job.until(
            [&] {
                look(root);
                return done();
            },
            within);
    };
    std::optional<Child> sender;
    sender.emplace(sender_argv(first, port, 0), dir.path(), "sender-1");
    auto const sent = std::chrono::system_clock::now();
    ASSERT_TRUE(watch([&] { return !sender->running(); }, time_bound(60s)));
    ASSERT_EQ(sender->status(), 0) << sender->err();
    auto const gone = std::chrono::system_clock::now();
    SilenceStart silence;
    ASSERT_TRUE(watch(
        [&] {
            silence.look(job, gone);
            return std::chrono::system_clock::now() >= gone + c.pause;
        },
        c.pause + 10s));
    auto const back = std::chrono::system_clock::now();
    int const offset_ms = c.clock == SourceClock::stopped  ? first_part * 40
                          : c.clock == SourceClock::ran_on ? static_cast<int>((back - sent) / 1ms)
                                                           : 0;
    sender.emplace(sender_argv(second, port, offset_ms), dir.path(), "sender-2");
    // Three segments of the programme after the fill, all within the second sender's
    // run; the bound is for a job that is stuck. The fill is a run of repeats of the first
    // part's end (its last GOP: the decoder keeps a few pictures back), about as long as
    // the pause the job saw: a job behind real time at its start drops a GOP in front of
    // the decoders, and the shorter run filling that hole is not the gap; a job that found
    // its streams late is still behind its input when the sender ends, and sees less.
    auto const fill_end = [&]() -> std::optional<size_t> {
        auto const pause = silence.until(back);
        if (!pause)
            return std::nullopt;
        auto const gap_run = std::max<size_t>(frozen_run, std::max(pause->least - 2s, 0ms) / 40ms);
        auto const& n = listed_numbers();
        size_t run = 1;
        for (size_t i = 1; i < n.size(); ++i) {
            run = n[i] >= first_part - gop && n[i] < first_part && n[i] == n[i - 1] ? run + 1 : 1;
            if (run >= gap_run && i + 1 < n.size() && n[i + 1] != n[i])
                return i + 1;
        }
        return std::nullopt;
    };
    bool const returned = watch(
        [&] {
            silence.look(job, gone);
            auto const end = fill_end();
            return end && seen.size() > segment_of(*end) + 3;
        },
        time_bound(60s));
    ASSERT_TRUE(job.running()) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    // Told after the job's end: a sender that ends while the job still lists segments
    // leaves a fill at their end.
    bool const source_ended = !sender->running();
    // What the job wrote is read back without the load.
    load.reset();
    auto const pause = silence.until(back);
    ASSERT_TRUE(pause) << "FillGap told no silence of its source after the sender's end\n" << job.err();
    auto const seen_s = [](std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); };
    std::ostringstream seen_told;
    seen_told << "the job saw " << seen_s(pause->least) << " to " << seen_s(pause->most) << " s of the pause, from "
              << silence.line();
    ASSERT_TRUE(returned) << seen_told.str() << "\n" << job.err();
    EXPECT_EQ(sender->status().value_or(0), 0) << sender->err();

    // The fill is the last picture of the first part frozen, about as long as the pause;
    // then the programme goes on, without a fill again.
    auto const& n = listed_numbers();
    auto const end = *fill_end();
    size_t start = end;
    while (start > 0 && n[start - 1] == n[end - 1])
        --start;

    // On time through the gap and the return, by the job's own clock: a segment is named
    // after its start on the channel's clock, which the fill keeps on the wall clock, so
    // each is written about as long after its end as those of the programme before the
    // gap were (a loaded machine runs the whole ladder behind, gap or not); a fill that
    // came late, or a return that held the segments back, writes them that much later.
    auto const lag_of = [&](Seen const& s) {
        auto const name = fs::path(s.uri).stem().string();
        return s.written - (SystemTime(std::chrono::milliseconds(std::stoll(name))) + std::chrono::seconds(segment_s));
    };
    size_t const gap_segment = segment_of(start);
    ASSERT_GE(gap_segment, 1u) << job.err();
    auto worst_before = lag_of(seen[0]);
    for (size_t i = 1; i < gap_segment; ++i)
        worst_before = std::max(worst_before, lag_of(seen[i]));
    for (size_t i = gap_segment; i < seen.size() && i <= segment_of(end) + 3; ++i)
        EXPECT_LE(lag_of(seen[i]), worst_before + std::chrono::seconds(segment_s))
            << seen[i].uri << " written " << std::chrono::duration<double>(lag_of(seen[i])).count()
            << " s after its end, the programme's before the gap at most "
            << std::chrono::duration<double>(worst_before).count() << " s";
    auto const filled = std::chrono::milliseconds(40 * (end - start));
    EXPECT_GE(filled, pause->least - 2s) << "the fill holds " << end - start << " pictures; " << seen_told.str();
    // The source's input holds the end of the first part until more comes: it comes
    // first, then the second sender's pictures, from the file's start when it starts again:
    // from its first GOP, or from a later one where the job said it dropped those before
    // in front of its decoders (a job far behind real time).
    auto const dropped = dropped_of(job.err());
    auto const from_start = [&](int picture) { return picture < gop || told_dropped(0, picture, dropped); };
    EXPECT_TRUE(n[end] > n[start] || (restarted && from_start(n[end]))) << n[start] << " then " << n[end] << "\n"
                                                                        << dropped.told;
    // The source's end is not checked: once the second sender is done, the job fills after
    // the last pictures the decoder gave (it keeps a few it was given until more come), and
    // a job running behind real time lists that fill before the test stops it. `tail` is
    // where the last run of one picture starts.
    size_t checked = n.size();
    std::optional<size_t> tail;
    if (source_ended) {
        tail = n.size() - 1;
        while (*tail > end && n[*tail - 1] == n.back())
            --*tail;
        if (n.size() - *tail >= frozen_run)
            checked = *tail + 1;
    }
    // Then the programme goes on picture by picture: back to its start once where it
    // started again, and with one more run of repeats where its clock ran on. That fill
    // was up to a pass behind the clock when the source came back, more where the pass
    // came late, and makes it up: the job tells by how much as it fills it.
    std::vector<size_t> back_steps;
    std::vector<std::pair<size_t, size_t>> frozen;  // where a run of repeats starts, and its length
    size_t run = 1;
    for (size_t i = end + 1; i <= checked; ++i) {
        if (i < checked && n[i] == n[i - 1]) {
            ++run;
            continue;
        }
        if (run >= frozen_run)
            frozen.emplace_back(i - run, run);
        run = 1;
        if (i < checked && n[i] < n[i - 1])
            back_steps.push_back(i);
    }
    // A hole where the job said it dropped whole GOPs in front of its decoders is filled
    // as well: a run of repeats, then the picture after those dropped; up to a pass longer
    // than they are.
    std::erase_if(frozen, [&](std::pair<size_t, size_t> const& repeats) {
        auto const [at, length] = repeats;
        if (at + length >= checked)
            return false;
        int const from = n[at] + 1;
        int const to = n[at + length];
        bool const told = to >= from ? told_dropped(from, to, dropped)
                                     : restarted && (from == first_part || told_dropped(from, first_part, dropped)) &&
                                           told_dropped(0, to, dropped);
        int const missing = to >= from ? to - from : first_part - from + to;
        return told && length < static_cast<size_t>(missing) + frozen_run;
    });
    if (restarted && back_steps.size() == 1)
        EXPECT_TRUE(from_start(n[back_steps[0]])) << "picture " << back_steps[0] << ": " << n[back_steps[0]] << "\n"
                                                  << dropped.told;
    else
        EXPECT_EQ(back_steps.size(), 0u) << "picture " << back_steps[0] << ": " << n[back_steps[0] - 1] << " then "
                                         << n[back_steps[0]];
    if (c.clock == SourceClock::ran_on && frozen.size() == 1)
        EXPECT_LE(frozen[0].second, told_return_hole(job.err(), back) + 1)
            << "picture " << frozen[0].first << "\n"
            << log_after(job.err(), back) << dropped.told;
    else
        EXPECT_EQ(frozen.size(), 0u) << frozen[0].second << " repeats from picture " << frozen[0].first << "\n"
                                     << log_after(job.err(), back) << dropped.told;

    // The segments' times rise and follow on in both qualities, through the fill and the
    // return: each starts where the one before it ended, with no hole where the timeline
    // would run off the wall clock and no step back.
    bool moves_told = false;
    for (auto const quality : {&Seen::sd, &Seen::hd}) {
        double previous = picture_start(dir, seen[0].*quality);
        for (size_t i = 1; i < seen.size(); ++i) {
            double const start = picture_start(dir, seen[i].*quality);
            EXPECT_NEAR(start - previous, 0.04 * static_cast<double>(seen[i - 1].sd_pictures), 0.05)
                << seen[i].*quality << " after " << seen[i - 1].sd_pictures << " pictures\n"
                << (std::exchange(moves_told, true) ? "" : timeline_moves(job.err()));
            previous = start;
        }
    }

    // Back on the air within two segments: in the channel's timeline, which the fill keeps
    // on the wall clock, the fill ends no later than two segment lengths after the source
    // came back, and the segments kept their pace through the return (above). The seam's
    // write itself is not held to the wall clock: a loaded machine runs the whole ladder
    // behind real time, return or not. The pause counts as the job saw it, and never as
    // longer than the sender's.
    auto const paused = std::chrono::duration_cast<std::chrono::milliseconds>(back - gone);
    auto const& seam = seen[segment_of(end)];
    EXPECT_LE(filled, std::min(pause->most, paused) + std::chrono::seconds(2 * segment_s))
        << "the fill holds " << end - start << " pictures for a pause of " << paused.count() << " ms; "
        << seen_told.str() << "; " << seam.uri << " written "
        << std::chrono::duration<double>(seam.written - back).count() << " s after the return";
    std::cout << c.name << ": the job saw " << seen_s(pause->least) << " to " << seen_s(pause->most)
              << " s of a pause of " << seen_s(paused) << " s; the fill held " << seen_s(filled) << " s\n";

    // The segments after the seam sound like the source on both channels, up to the one
    // that holds the source's end: its sound ends some pictures before them, and the fill
    // follows, however short the fill listed before the stop. Sound and pictures move on
    // together at the return, so the sound may have a gap there.
    int const last_sounding = first_part + second_part - 1 - pictures_past_sound(dir, second);
    size_t sounding = tail ? segment_of(*tail) : seen.size();
    for (size_t i = end; i < n.size(); ++i)
        if (n[i] > last_sounding) {
            sounding = std::min(sounding, segment_of(i));
            break;
        }
    size_t at = 0;  // the segment's first picture
    for (size_t i = 0; i < segment_of(end) + 2; ++i)
        at += seen[i].sd_pictures;
    for (size_t i = segment_of(end) + 2; i < sounding; at += seen[i++].sd_pictures) {
        SCOPED_TRACE(seen[i].uri + ": the seam's + " + std::to_string(i - segment_of(end)) + " of " +
                     std::to_string(seen.size() - 1 - segment_of(end)) + ", " + std::to_string(seen[i].sd_pictures) +
                     " pictures from " + (at < n.size() ? std::to_string(n[at]) : "none"));
        auto const channels = channel_sound(dir, seen[i].sd);
        ASSERT_EQ(channels.size(), 2u);
        for (size_t ch = 0; ch < 2; ++ch)
            EXPECT_NEAR(channels[ch].rms_db, source[ch].rms_db, 1.5)
                << "channel " << ch << "\n"
                << (std::exchange(moves_told, true) ? "" : fills_after(job.err(), back));
    }

    // No returning picture or sound dropped as from the past after the first second of
    // the return. A log line carries only its second: one stamped two seconds after the
    // return's own was certainly written more than a second after it.
    auto const back_s = std::chrono::duration_cast<std::chrono::seconds>(back.time_since_epoch()).count();
    std::istringstream log(job.err());
    for (std::string line; std::getline(log, line);)
        if (line.find("drop pkt from past") != std::string::npos) {
            auto const at = logged_second(line);
            ASSERT_TRUE(at) << line;
            EXPECT_LE(*at, back_s + 1) << line;
        }
    expect_every_module_in_place(job.err());
}

PauseCase const pause_cases[] = {
    {"ClockStoppedFor5s", 5s, SourceClock::stopped, false, false},
    {"ClockStoppedFor20s", 20s, SourceClock::stopped, false, false},
    {"ClockStoppedFor60s", 60s, SourceClock::stopped, false, false},
    {"ClockRanOnFor5s", 5s, SourceClock::ran_on, false, false},
    {"ClockRanOnFor20s", 20s, SourceClock::ran_on, false, false},
    {"ClockRanOnFor60s", 60s, SourceClock::ran_on, false, false},
    {"ClockStartsAgainAfter5s", 5s, SourceClock::starts_again, false, false},
    {"ClockStartsAgainAfter20s", 20s, SourceClock::starts_again, false, false},
    {"ClockStartsAgainAfter60s", 60s, SourceClock::starts_again, false, false},
    {"BehindAnAlwaysOnSourceAfter20s", 20s, SourceClock::starts_again, true, false},
    // A channel server saturated by other work, where a source returns in real life.
    {"ClockStartsAgainAfter20sBesideBusyLoops", 20s, SourceClock::starts_again, false, true},
};

INSTANTIATE_TEST_SUITE_P(Pauses, FilledSourceReturnJob, ::testing::ValuesIn(pause_cases),
                         [](::testing::TestParamInfo<PauseCase> const& info) { return std::string(info.param.name); });

// The job stood still (stopped by a signal, as a machine that does not run its threads for
// a while) longer than FillGap's timeout, while its source went on.
struct StallCase {
    char const* name;
    std::chrono::milliseconds stall;
};

void PrintTo(StallCase const& c, std::ostream* os) {
    *os << c.name;
}

using StalledJob = ReturnJob<StallCase>;

// What the source sent meanwhile waited in the input, and comes through once the job runs
// again: the programme goes on picture by picture with its sound, and nothing is filled.
TEST_P(StalledJob, ALiveSourceIsNotFilledWhileTheJobStandsStill) {
    constexpr int sent = 500;  // 20 s
    auto const media = numbered_media(dir, "numbered.ts", 0, sent);
    auto const source = channel_sound(dir, media);
    ASSERT_EQ(source.size(), 2u);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    std::string const config = filled_job(port, root);
    ASSERT_FALSE(HasFailure());
    Tessaline job(dir, config, {"--log", "fillgap=NOTICE"});
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    auto const watch = [&](auto done, Clock::duration within) {
        return job.until(
            [&] {
                look(root);
                return done();
            },
            within);
    };
    Child sender(sender_argv(media, port, 0), dir.path(), "sender");
    // Two segments of the programme on the air, then the stall.
    ASSERT_TRUE(watch([&] { return seen.size() >= 2 || !sender.running(); }, time_bound(40s))) << job.err();
    ASSERT_TRUE(sender.running()) << "the source ended before the stall";
    // What was on the air before: a job behind real time at its start may have filled a
    // hole there, which is not the stall's.
    size_t const before = listed_numbers().size();
    ASSERT_GT(before, 0u);
    job.signal(SIGSTOP);
    std::this_thread::sleep_for(GetParam().stall);
    job.signal(SIGCONT);
    // The pictures sent up to a few seconds before the source's end listed: its end is
    // filled, as the decoder keeps its last pictures until more come.
    int const last = sent - 75;
    bool const through = watch(
        [&] {
            auto const& n = listed_numbers();
            return !n.empty() && n.back() >= last;
        },
        time_bound(60s));
    ASSERT_TRUE(job.running()) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    ASSERT_TRUE(through) << job.err();
    EXPECT_EQ(sender.wait(), 0) << sender.err();

    auto const& n = listed_numbers();
    auto const end = std::find(n.begin(), n.end(), last) - n.begin();
    ASSERT_LT(static_cast<size_t>(end), n.size());
    for (auto i = static_cast<std::ptrdiff_t>(before); i <= end; ++i)
        ASSERT_EQ(n[i], n[i - 1] + 1) << "picture " << i << "\n" << fills_after(job.err(), {});
    // Every segment from the last one before the stall sounds like the source on both
    // channels.
    for (size_t i = segment_of(before - 1); i < segment_of(static_cast<size_t>(end)); ++i) {
        SCOPED_TRACE(seen[i].uri);
        auto const channels = channel_sound(dir, seen[i].sd);
        ASSERT_EQ(channels.size(), 2u);
        for (size_t ch = 0; ch < 2; ++ch)
            EXPECT_NEAR(channels[ch].rms_db, source[ch].rms_db, 1.5) << "channel " << ch;
    }
}

// Longer than the timeout by more than what the pipeline holds, and several timeouts long;
// no longer than the input's receive queue holds of the source.
StallCase const stall_cases[] = {{"ForTwoSecondsAndAHalf", 2500ms}, {"ForFourSeconds", 4s}};

INSTANTIATE_TEST_SUITE_P(Stalls, StalledJob, ::testing::ValuesIn(stall_cases),
                         [](::testing::TestParamInfo<StallCase> const& info) { return std::string(info.param.name); });

}  // namespace
