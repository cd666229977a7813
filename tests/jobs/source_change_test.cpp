// Live jobs over a UDP source that changes while they run, sent by the ffmpeg program one
// part after another as upstream encoders take turns: the codec of the pictures changes
// on the same PID, the programme goes off the transport stream and comes back with a cue
// PID added, and the cues of the source's SCTE-35 PID become marks of the served playlist
// at the picture they splice at.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <tuple>

#include "live_ladder.hpp"
#include "live_source.hpp"
#include "scte_ts.hpp"

// A namespace of its own: the job tests are compiled together, a file's names beside
// those of the others.
namespace source_change_test {

using namespace job_test;
using namespace job_test::live_source;

constexpr int change_segment_s = 2;
constexpr auto frame = std::chrono::milliseconds(1000 / rate);

// The decoders' keys of a job: their defaults, or the README's for a lossy feed.
struct DecoderKeys {
    char const* name;
    bool lossy;
};

void PrintTo(DecoderKeys const& k, std::ostream* os) {
    *os << k.name;
}

// The README's example with the test's port and folder and 2 s segments, its ladder of
// small pictures encoded at the fastest preset: a codec change asks nothing of the
// ladder's size, and the job must keep up with real time on a busy machine.
std::string example_job(int port, fs::path const& root, bool lossy_keys) {
    std::string config = read_file(TESSALINE_SOURCE_DIR "/examples/live-udp-hls.info");
    std::vector<std::pair<std::string, std::string>> changes{
        {R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
        {R"(docroot hls\b)", "docroot " + root.string()},
        {R"(segment_length 4\b)", "segment_length " + std::to_string(change_segment_s)},
        {R"(width 1280\b)", "width 320"},
        {R"(height 720\b)", "height 180"},
        {R"(width 640\b)", "width 160"},
        {R"(height 360\b)", "height 90"},
        {R"(preset veryfast\b)", "preset ultrafast"}};
    if (lossy_keys) {
        changes.emplace_back(R"(class VDecoder\n)", "class VDecoder\n            reset_on_errors \"\"\n");
        changes.emplace_back(R"(\{ class ADecoder \})", "{ class ADecoder\n errors_threshold 50 }");
    }
    for (auto const& [from, to] : changes) {
        EXPECT_TRUE(std::regex_search(config, std::regex(from))) << from;
        config = std::regex_replace(config, std::regex(from), to);
    }
    return config;
}

// Keeps what the job's playlist file of a quality lists, by a link of the test's own.
std::optional<SystemTime> keep_file(fs::path const& quality_dir, std::string const& uri, fs::path const& file) {
    std::error_code ec;
    fs::create_hard_link(quality_dir / uri, file, ec);
    if (ec)
        return std::nullopt;
    return std::chrono::file_clock::to_sys(fs::last_write_time(file));
}

// The warnings and errors of a job's log, the last 20, then the numbers kept as runs and
// the first segments listed: last, where the shortened output of a failed test shows them.
std::string lost_pictures(Segments const& segments, std::string const& log) {
    std::istringstream lines(log);
    std::vector<std::string> notable;
    for (std::string line; std::getline(lines, line);)
        if (line.find("[WARNING]") != std::string::npos || line.find("[ERROR]") != std::string::npos)
            notable.push_back(line);
    std::ostringstream out;
    for (size_t i = notable.size() > 20 ? notable.size() - 20 : 0; i < notable.size(); ++i)
        out << notable[i] << "\n";
    for (size_t i = 0; i < segments.seen().size() && i < 3; ++i)
        out << segments.seen()[i].listed.uri << " ";
    out << "\nruns kept: " << segments.runs();
    return out.str();
}

// Segments whose picture numbers go up one by one from 0 to at least last: no picture
// lost, repeated or frozen.
void expect_every_picture(Segments const& segments, int last, std::string const& log) {
    auto const numbers = segments.numbers();
    ASSERT_GT(numbers.size(), static_cast<size_t>(last)) << lost_pictures(segments, log);
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], static_cast<int>(i)) << "picture " << i << "\n" << lost_pictures(segments, log);
}

// The codec of the video stream of a file; ffprobe lists it under its programme as well.
std::string video_codec(TempDir const& dir, fs::path const& file) {
    std::istringstream lines(output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                             "stream=codec_name", "-of", "csv=p=0", file.string()}));
    std::string line;
    while (std::getline(lines, line) && line.empty())
        ;
    return line;
}

class CodecChange : public ::testing::TestWithParam<DecoderKeys> {};

// H.264, then HEVC on the same PID, then H.264 again, each from an encoder of its own:
// each change is told once, the decoder opens anew for the new codec, and both qualities
// of the ladder go on picture by picture, within two segments of the change.
TEST_P(CodecChange, TheDecoderReopensAndTheLadderGoesOn) {
    constexpr int part = 8 * rate;
    TempDir dir;
    std::vector<Sent> parts;
    for (int i = 0; i < 3; ++i) {
        std::string const name = "part" + std::to_string(i) + ".ts";
        make_part(dir, name, {.codec = i == 1 ? "libx265" : "libx264", .first = i * part, .pictures = part});
        parts.push_back({dir / name});
    }
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, example_job(port, root, GetParam().lossy));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    Sender sender(dir, parts, port);
    Segments sd(dir, "sd");
    Segments hd(dir, "hd");
    // The last segment is closed only by the end of the job.
    int const last = 3 * part - 3 * rate;
    bool const written = job.until(
        [&] {
            sd.look(read_file(root / "sd/manifest.m3u8"),
                    [&](auto const& uri, auto const& file) { return keep_file(root / "sd", uri, file); });
            hd.look(read_file(root / "hd/manifest.m3u8"),
                    [&](auto const& uri, auto const& file) { return keep_file(root / "hd", uri, file); });
            return sender.status().value_or(0) != 0 || (sd.holding(last) && hd.holding(last));
        },
        time_bound(120s));
    ASSERT_EQ(sender.status().value_or(0), 0) << sender.err();
    ASSERT_TRUE(written) << "sd: " << sd.runs() << "\nhd: " << hd.runs() << "\n" << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();

    std::string const log = job.err();
    // Each change is told once by the source and once by the decoder.
    for (auto const& [from, to, type_from, type_to] :
         {std::tuple{"h264", "hevc", "H.264 (0x1b)", "HEVC (0x24)"}, {"hevc", "h264", "HEVC (0x24)", "H.264 (0x1b)"}}) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        EXPECT_EQ(count(log, std::string("the source changed its programme map (programme 1: PID 0x100 ") + type_from +
                                 " -> " + type_to + ")"),
                  1u)
            << log;
        EXPECT_EQ(count(log, std::string("decode: the codec of renum.source.v.0 changed from ") + from + " to " + to +
                                 ": the decoder is opened anew"),
                  1u)
            << log;
    }
    EXPECT_EQ(log.find("Too many"), std::string::npos) << log;

    for (auto const* q : {&sd, &hd}) {
        SCOPED_TRACE(q == &sd ? "sd" : "hd");
        expect_every_picture(*q, last, log);
        for (auto const& s : q->seen()) {
            SCOPED_TRACE(s.listed.uri);
            EXPECT_EQ(decode_errors(dir, s.file), "");
            EXPECT_EQ(video_codec(dir, s.file), "h264");
        }
    }

    // A segment is written once the first picture after it has come through the job, some
    // time after that picture was sent: the job's lag. The segment of each change adds at
    // most two segments to the lag of the segments just before it.
    auto const starts = sender.starts();
    ASSERT_EQ(starts.size(), 3u) << sender.out();
    auto const& seen = sd.seen();
    auto const lag = [&](size_t segment) {
        int const next = seen.at(segment + 1).numbers.front();
        return seen[segment].written - (starts[static_cast<size_t>(next / part)] + (next % part) * frame);
    };
    for (int change : {part, 2 * part}) {
        SCOPED_TRACE(change);
        auto const at = sd.holding(change);
        ASSERT_TRUE(at && *at >= 2 && *at + 1 < seen.size());
        auto const before = std::max(lag(*at - 1), lag(*at - 2));
        EXPECT_LE(lag(*at), before + time_bound(std::chrono::seconds(2 * change_segment_s)))
            << std::chrono::duration<double>(lag(*at)).count() << " s against "
            << std::chrono::duration<double>(before).count() << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, CodecChange,
                         ::testing::Values(DecoderKeys{"Default", false}, DecoderKeys{"LossyFeed", true}),
                         [](auto const& info) { return std::string(info.param.name); });

// A single-quality live ladder of the source as a user wires it: its SCTE-35 cues, decoded
// by DDecoder, go with the decoded pictures through the scaler to the video encoder; its
// segments, seconds long, are written with their playlists and served by the live HLS
// server on http_port, whose date ranges carry milliseconds and the break's end.
std::string cue_job(int port, int http_port, fs::path const& root, int seconds) {
    return R"(
stream {
    main {
        source { class Demuxer
                 channel_name live
                 uri udp://127.0.0.1:)" +
           std::to_string(port) + R"(
                 options { fifo_size 50000
                           overrun_nonfatal 1 } }
        norm { class TSNormalizer }
        renum { class AVRenum }
        "@video|sound" ""
        slices { class SyncGop }
        segments { class HlsWriter
                   segment_length )" +
           std::to_string(seconds) + R"(
                   quality { id sd
                             video enc_v
                             audio enc_a } }
        files { class FileHlsSaver
                docroot ")" +
           root.string() + R"(" }
        "@disk|live" ""
    }
    disk { playlists { class M3U8Maker } }
    live {
        served { class HlsServer
                 scte_milliseconds ""
                 close_scte_start ""
                 scte_end_date ""
                 ip 127.0.0.1:)" +
           std::to_string(http_port) + R"( }
    }
    video {
        "@pictures|cues" ""
        scale { class VideoFilters
                options { width 160
                          height 120 } }
        enc_v { class VEncoder
                codec libx264
                options { gop 25
                          g 25
                          sc_threshold 0
                          preset ultrafast
                          tune zerolatency } }
    }
    pictures { vdec { class VDecoder } }
    cues { ddec { class DDecoder
                  handle_overflow "" } }
    sound {
        adec { class ADecoder }
)" + aac_resampler() +
           R"(
        enc_a { class AEncoder
                codec aac }
    }
}
)";
}

// A part made of plain.ts with the splice PID and a break of event 7 from picture `out` to
// picture `in` (counted from the part's first picture), both sections sent from a tenth
// of the way into the part (a packet count) after `sent`.
void add_break(TempDir const& dir, std::string const& plain, std::string const& name, int out, int in, int sent) {
    int64_t const first = first_picture_pts(dir, plain);
    int64_t const tick = 90000 / rate;
    size_t const packets = fs::file_size(dir / plain) / scte_ts::packet_size;
    size_t const after = packets * static_cast<size_t>(sent) / 10;
    scte_ts::add_splices(dir / plain, dir / name,
                         {{after, scte_ts::splicegen(dir, true, first + out * tick, 7, (in - out) * tick)},
                          {after + 1, scte_ts::splicegen(dir, false, first + in * tick, 7)}});
}

// The cue job on a port of its own, fed by the ffmpeg program, and the segments of its
// served playlist as a player finds them.
class CueJob {
public:
    explicit CueJob(std::vector<std::string> logging, int seconds = change_segment_s)
        : _logging(std::move(logging)), _seconds(seconds) {}

    // Starts the job, sends the parts, keeps the segments listed until one holds the
    // picture numbered until, and stops the job, which must end well.
    void run(std::vector<Sent> const& parts, int until, Clock::duration within) {
        _job.emplace(dir, cue_job(port, http_port, dir / "hls", _seconds), _logging);
        ASSERT_TRUE(_job->until([&] { return tessaline_test::udp_port_bound(port); })) << _job->err();
        Sender sender(dir, parts, port);
        std::string const base = "http://127.0.0.1:" + std::to_string(http_port);
        auto const keep = [&](std::string const& uri, fs::path const& file) -> std::optional<SystemTime> {
            if (fetch(dir, base + uri, {"-o", file.string()}).status != 200)
                return std::nullopt;
            return std::chrono::system_clock::now();
        };
        bool const listed = _job->until(
            [&] {
                segments.look(fetch(dir, base + "/channel/live/sd.m3u8").body, keep);
                return sender.status().value_or(0) != 0 || segments.holding(until);
            },
            within);
        ASSERT_EQ(sender.status().value_or(0), 0) << sender.err();
        ASSERT_TRUE(listed) << segments.runs() << "\n" << _job->err();
        on_the_air_at_the_stop = !sender.status();
        sent = sender.starts();
        _job->signal(SIGTERM);
        EXPECT_EQ(_job->wait(), 0) << _job->err();
        // The playlist on disk lists the segments too.
        EXPECT_GE(count(read_file(dir / "hls/sd/manifest.m3u8"), "#EXTINF:"), 2u) << _job->err();
    }

    // The job's log, once it has run.
    std::string log() const { return _job ? _job->err() : ""; }

    TempDir dir;
    int const port = tessaline_test::free_udp_port();
    int const http_port = unused_port();
    Segments segments{dir, "served"};
    // Whether the source still sent when the job was stopped: after its end the job rightly
    // says, ten seconds on, that it delivers nothing.
    bool on_the_air_at_the_stop = false;
    // When the sender began each part.
    std::vector<SystemTime> sent;

private:
    std::vector<std::string> const _logging;
    int const _seconds;
    std::optional<Tessaline> _job;
};

// The milliseconds since the epoch of a date range's date: "...NAME="2024-05-01T09:00:12.250Z"...".
std::optional<int64_t> date_of(std::string const& tag, std::string const& name) {
    std::smatch m;
    if (!std::regex_search(tag, m, std::regex(name + R"(="(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d{3})Z")")))
        return std::nullopt;
    tm broken{};
    broken.tm_year = std::stoi(m[1]) - 1900;
    broken.tm_mon = std::stoi(m[2]) - 1;
    broken.tm_mday = std::stoi(m[3]);
    broken.tm_hour = std::stoi(m[4]);
    broken.tm_min = std::stoi(m[5]);
    broken.tm_sec = std::stoi(m[6]);
    return int64_t{::timegm(&broken)} * 1000 + std::stoi(m[7]);
}

// The segment time of a served segment, its URI's number.
int64_t time_of(Listed const& listed) {
    return std::stoll(listed.uri.substr(listed.uri.rfind('/') + 1));
}

// What a viewer expects of a break from picture out to picture in: the segments cut at
// both pictures, the break's start marked once, on the segment that starts with picture
// out and dated at that picture; its return marked once, on the segment that starts with
// picture in, which ends the break at that picture's date. Each date lies within a
// picture's length of the picture's time, which its segment's name and the picture rate
// tell.
void expect_break_marks(Segments const& segments, int out, int in) {
    auto const& seen = segments.seen();
    ASSERT_FALSE(seen.empty());
    ASSERT_FALSE(seen.front().numbers.empty());
    int64_t const frame_ms = 1000 / rate;
    // A picture's time on the playlist's timeline: its segment's, which a live channel
    // keeps on the wall clock, and its place in it.
    auto const picture_time = [&](int n) -> std::optional<int64_t> {
        for (auto const& s : seen)
            if (!s.numbers.empty() && std::find(s.numbers.begin(), s.numbers.end(), n) != s.numbers.end())
                return time_of(s.listed) + (n - s.numbers.front()) * frame_ms;
        return std::nullopt;
    };
    std::ostringstream listing;
    struct Mark {
        int first_picture;
        std::optional<int64_t> date;
    };
    std::map<std::string, std::vector<Mark>> marks;
    for (auto const& s : seen) {
        for (auto const& t : s.listed.tags) {
            listing << t << "\n";
            int const first = s.numbers.empty() ? -1 : s.numbers.front();
            if (t.find("SCTE35-OUT=") != std::string::npos)
                marks["out"].push_back({first, date_of(t, "START-DATE")});
            if (t.find("SCTE35-IN=") != std::string::npos)
                marks["in"].push_back({first, date_of(t, "END-DATE")});
        }
        listing << s.listed.uri << ": pictures from " << (s.numbers.empty() ? -1 : s.numbers.front()) << "\n";
    }
    for (auto const& [kind, picture] : {std::pair{"out", out}, std::pair{"in", in}}) {
        SCOPED_TRACE(kind);
        auto const& found = marks[kind];
        ASSERT_EQ(found.size(), 1u) << listing.str();
        EXPECT_EQ(found[0].first_picture, picture) << listing.str();
        ASSERT_TRUE(found[0].date) << listing.str();
        auto const time = picture_time(picture);
        ASSERT_TRUE(time) << "picture " << picture << " in no segment\n" << listing.str();
        EXPECT_LE(std::abs(*found[0].date - *time), frame_ms) << listing.str();
    }
}

// The source's cue PID, sent over UDP by the ffmpeg program (whose muxer carries the
// sections as private data), is read as SCTE-35: its break becomes the served playlist's
// marks at the pictures it splices at, where a viewer expects them, whether the splices
// fall between the key frames the encoder forces each second (with 2 s segments) or on
// them (with 1 s segments, so that the break starts where a segment ends anyway); and the
// cue decoder tells of the packets it does not decode once, not a line each.
TEST(SourceCuesJob, TheBreakOfAUdpSourceIsMarkedAtItsPictures) {
    struct Case {
        char const* what;
        int out;
        int in;
        int seconds;
    } const cases[] = {{"off the key frames", 10 * rate + 10, 14 * rate + 10, 2},
                       {"on the key frames and segment ends", 10 * rate, 14 * rate, 1}};
    constexpr int pictures = 20 * rate;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CueJob job({"--log", "avddecoder=NOTICE", "--log", "avdemuxer=NOTICE"}, c.seconds);
        make_part(job.dir, "plain.ts", {.pictures = pictures});
        add_break(job.dir, "plain.ts", "cues.ts", c.out, c.in, 4);
        job.run({{job.dir / "cues.ts"}}, c.in + 2 * rate, time_bound(90s));

        std::string const log = job.log();
        EXPECT_NE(log.find("(PID 258) carries SCTE-35 sections"), std::string::npos) << log;
        EXPECT_EQ(count(log, "Decoded data packet for scte_35 [Splice Insert], id=7"), 2u) << log;
        EXPECT_LE(count(log, "Do not decode data packet"), 1u) << log;
        expect_every_picture(job.segments, c.in + 2 * rate, log);
        expect_break_marks(job.segments, c.out, c.in);
    }
}

// The programme leaves the transport stream for twelve seconds (another programme on
// other PIDs is sent meanwhile) and comes back with a cue PID added to its map: the source
// says once that it delivers nothing, and after how long it delivers again; the new PID
// is described mid-run and its break marks the served playlist.
TEST(SourceCuesJob, AProgrammeOffTheAirIsToldAndComesBackWithItsCues) {
    // The first reading of the source takes five seconds of it to find its streams. Back,
    // the programme sends its cues six seconds in, ahead of the break, and goes on for
    // seventeen seconds after the last picture the test waits for: a test slowed by a busy
    // machine still stops the job while the source sends.
    constexpr int before = 10 * rate;
    constexpr int after = 30 * rate;
    constexpr int out = before + 7 * rate + 10;
    constexpr int in = before + 10 * rate + 10;
    CueJob c({"--log", "avdemuxer=NOTICE"});
    make_part(c.dir, "before.ts", {.pictures = before});
    make_part(c.dir, "other.ts", {.first = 800, .pictures = 12 * rate});
    make_part(c.dir, "after.ts", {.first = before, .pictures = after});
    add_break(c.dir, "after.ts", "after-cues.ts", out - before, in - before, 2);
    c.run({{c.dir / "before.ts"}, {c.dir / "other.ts", 2}, {c.dir / "after-cues.ts"}}, in + 2 * rate, time_bound(120s));

    std::string const source = "source: udp://127.0.0.1:" + std::to_string(c.port);
    std::string const log = c.log();
    ASSERT_TRUE(c.on_the_air_at_the_stop) << "the source ended before the test had read the segments it waits for";
    EXPECT_EQ(count(log, source + ": nothing delivered for 10 s"), 1u) << log;
    std::smatch back;
    std::regex const again(source + R"(: delivers again, after ([0-9.]+) s without a packet)");
    ASSERT_TRUE(std::regex_search(log, back, again)) << log;
    EXPECT_EQ(count(log, source + ": delivers again"), 1u) << log;
    // The time off the air is the other programme's, from the start of its sender to that
    // of the programme's next one, and what starting a sender and reading the first
    // packets again took the busy machine.
    ASSERT_EQ(c.sent.size(), 3u);
    double const off_air = std::chrono::duration<double>(c.sent[2] - c.sent[1]).count();
    EXPECT_GE(std::stod(back[1]), 11.0) << back[0];
    EXPECT_LE(std::stod(back[1]), off_air + std::chrono::duration<double>(time_bound(5s)).count())
        << back[0] << "; the other programme was sent for " << off_air << " s";
    auto const changed =
        log.find("the source changed its programme map (programme 1: PID 0x102 private data (0x06) added)");
    ASSERT_NE(changed, std::string::npos) << log;
    EXPECT_NE(log.find(R"(Pass stream: stream(D name="source.d.0" codec="scte_35")", changed), std::string::npos)
        << log;

    auto const numbers = c.segments.numbers();
    ASSERT_FALSE(numbers.empty());
    std::vector<int> expected(numbers.size());
    std::iota(expected.begin(), expected.end(), numbers.front());
    EXPECT_EQ(numbers, expected) << "every picture of the programme, before and after its time off the air";
    expect_break_marks(c.segments, out, in);
}

}  // namespace source_change_test
