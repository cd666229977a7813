// Whole jobs that must tell the truth and end on time: a job that wrote nothing for a
// stream it was to write fails and names the stream; a job ends soon after its output is
// complete, soon after SIGTERM, and soon after its output turned out impossible to make.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// What the bounds below allow, each counted from the event it follows (the program's own
// start can take seconds on a crowded machine): well inside what a fault took (a fixed
// wait of seconds, or a watchdog of 15 s), and well beyond what the end itself needs.
constexpr auto after_output = 2s;
constexpr auto after_sigterm = 3s;
constexpr auto output_failure = 5s;

// The lines of the program's log at level ERROR.
std::vector<std::string> error_lines(std::string const& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("[ERROR]") != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string last_error(std::string const& log) {
    auto const lines = error_lines(log);
    return lines.empty() ? std::string() : lines.back();
}

// A job of the source "src" (its class and keys), the modules between, and an AVMuxer
// "mux" with the keys given, into an MPEG-TS file.
std::string job(std::string const& source, std::string const& output, std::string const& mux_keys = "",
                std::string const& modules = "") {
    return "stream { main {\nsrc { " + source + " }\n" + modules + "mux { class AVMuxer\nformat mpegts\nuri \"" +
           output + "\"\n" + mux_keys + " }\n} }\n";
}

std::string file_demuxer(std::string const& input, std::string const& keys = "stream_loop 1\nrealtime 0") {
    return "class FileDemuxer\nuri \"" + input + "\"\n" + keys;
}

std::string simple_demuxer(std::string const& input) {
    return "class SimpleDemuxer\nuri \"" + input + "\"";
}

// The peak level in dB of every channel of the file's audio from the second on.
std::vector<double> channel_peaks(TempDir const& dir, fs::path const& file) {
    Child stats({"ffmpeg", "-hide_banner", "-nostdin", "-ss", "1", "-i", file.string(), "-af",
                 "astats=measure_overall=none:measure_perchannel=Peak_level", "-f", "null", "-"},
                dir.path(), "astats");
    stats.wait();
    std::string const text = stats.err();
    static std::regex const peak(R"(Peak level dB: (-?[\d.]+|-inf))");
    std::vector<double> peaks;
    for (std::sregex_iterator it(text.begin(), text.end(), peak), end; it != end; ++it)
        peaks.push_back((*it)[1] == "-inf" ? -1000.0 : std::stod((*it)[1]));
    return peaks;
}

// The demo's ladder with its synthetic source replaced by the text given and the blocks
// given added; its files go below dir.
std::string ladder(TempDir const& dir, std::string const& source, std::string const& blocks = "") {
    std::string config = read_file(TESSALINE_SOURCE_DIR "/examples/live-hls.info");
    config = std::regex_replace(config, std::regex(R"(source \{[^}]*\})"), source);
    config = std::regex_replace(config, std::regex(R"(docroot hls\b)"), "docroot " + (dir / "hls").string());
    config = std::regex_replace(config, std::regex(R"(cached_config \S+)"),
                                "cached_config " + (dir / "cache.info").string());
    config.insert(config.rfind('}'), blocks);
    return config;
}

}  // namespace

// Gain sits after a filter graph that gives the AAC encoder its planar float samples: the
// gain raises that audio as it is, on both channels, and the file is written.
TEST(JobEnd, GainOnPlanarFloatAudioReachesTheEncoder) {
    TempDir dir;
    auto const input = dir / "quiet.ts";
    // A quiet mono sine; the gain's target is a quarter of full scale.
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -af volume=0.4 -c:a aac "
                       "-f mpegts " +
                           input.string()));
    auto const output = dir / "out.ts";
    Tessaline run(dir, job(file_demuxer(input.string()), output.string(), "streams { aenc \"\" }", R"(
dec { class ADecoder }
af { class AudioFilters
    options { samplerate 48000
        layout stereo
        sample_format 8 } }
gain { class AudioGain
    options { step 5 } }
dtmf { class DtmfDetector
    out_sequence 12#
    in_sequence 34 }
aenc { class AEncoder
    codec aac }
)"));
    ASSERT_EQ(run.wait(), 0) << run.err();
    ASSERT_TRUE(fs::exists(output)) << run.err();
    // About the input's length: 1024 samples a packet, at 44.1 kHz in and 48 kHz out.
    EXPECT_GT(probe_packets(dir, output.string(), "a"), probe_packets(dir, input.string(), "a") * 9 / 10);
    // Raised to a quarter of full scale on both channels, from far below.
    auto const peaks = channel_peaks(dir, output);
    ASSERT_EQ(peaks.size(), 2u);
    for (double p : peaks)
        EXPECT_NEAR(p, -12.0, 1.5);
    EXPECT_LT(channel_peaks(dir, input).at(0), -20.0);
}

// Quiet sound, a silence longer than the gain's window, the same sound again: the mean the
// silence lowered asks for a gain far past full scale. The returning sine is raised, but
// none of its crests is flattened at full scale (two neighbouring samples at the clamp,
// which a 440 Hz sine at 48 kHz never has: its crest samples differ by about 50).
TEST(JobEnd, GainKeepsSoundReturningAfterSilenceBelowFullScale) {
    TempDir dir;
    auto const input = dir / "pause.ts";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 "
                       "-af volume='if(between(t,3,9),0,0.4)':eval=frame -c:a aac -f mpegts " +
                           input.string()));
    auto const output = dir / "out.mkv";
    std::string const config = "stream { main {\nsrc { " + file_demuxer(input.string()) + R"( }
dec { class ADecoder }
af { class AudioFilters
    options { samplerate 48000
        layout mono
        sample_format 1 } }
gain { class AudioGain
    options { step 50 } }
aenc { class AEncoder
    codec pcm_s16le }
mux { class AVMuxer
    format matroska
    uri ")" + output.string() + R"("
    streams { aenc "" } }
} }
)";
    Tessaline run(dir, config);
    ASSERT_EQ(run.wait(), 0) << run.err();
    Child decode({"ffmpeg", "-hide_banner", "-nostdin", "-i", output.string(), "-f", "s16le", "-ac", "1", "-"},
                 dir.path(), "decode");
    ASSERT_EQ(decode.wait(), 0) << decode.err();
    std::string const pcm = decode.out();
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    ASSERT_GT(samples.size(), 48000u * 11);
    size_t flattened = 0;
    int loudest_after = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        auto const clamped = [](int s) { return s >= 32766 || s <= -32767; };
        flattened += clamped(samples[i]) && clamped(samples[i - 1]);
        if (i > 48000 * 9)
            loudest_after = std::max(loudest_after, std::abs(static_cast<int>(samples[i])));
    }
    EXPECT_EQ(flattened, 0u) << loudest_after;
    // The input's 0.05 of full scale (the sine's eighth, times 0.4), raised.
    EXPECT_GT(loudest_after, 8 * 1638);
}

// A stream the muxer was to write that never came leaves nothing written: the job fails
// and its last ERROR line names the stream.
TEST(JobEnd, AStreamThatNeverArrivedFailsTheJobNamingIt) {
    struct Case {
        char const* what;
        std::string mux_keys;
        bool with_video;
        std::string missing;
    };
    Case const cases[] = {
        {"a listed stream", "streams { src.v.0 \"\"\n nosuch \"\" }", true, "nosuch"},
        {"no video for the automatic choice", "", false, "the first video stream"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const input = dir / "in.ts";
        ASSERT_TRUE(ffmpeg(dir, std::string(c.with_video ? "-f lavfi -i testsrc=size=160x120:rate=25 " : "") +
                                    "-f lavfi -i sine -t 1 -c:v libx264 -c:a aac -f mpegts " + input.string()));
        auto const output = dir / "out.ts";
        Tessaline run(dir, job(file_demuxer(input.string()), output.string(), c.mux_keys));
        auto const status = run.wait();
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0) << run.err();
        EXPECT_NE(last_error(run.err()).find("Job failed: output " + output.string() + ": stream " + c.missing +
                                             " never arrived"),
                  std::string::npos)
            << run.err();
        EXPECT_FALSE(fs::exists(output));
    }
}

// The demo's ladder fed by a file without pictures, or without sound, writes no segment:
// the job fails, and its ERROR lines name the streams that never came.
TEST(JobEnd, ALadderWhoseSourceLacksAStreamFailsNamingIt) {
    struct Case {
        char const* what;
        std::string media;
        std::vector<std::string> missing;
    };
    Case const cases[] = {
        {"sound only", "-f lavfi -i sine=frequency=440 -t 6 -c:a libmp3lame -f mp3", {"enc_hd", "enc_sd"}},
        {"pictures only", "-f lavfi -i testsrc=size=320x240:rate=25 -t 6 -c:v libx264 -g 50 -f mpegts", {"enc_audio"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const input = dir / "input";
        ASSERT_TRUE(ffmpeg(dir, c.media + " " + input.string()));
        Tessaline run(
            dir,
            ladder(dir, "source { class SimpleDemuxer\nuri \"" + input.string() + "\" }\n\"@pictures|sound_in\" \"\"",
                   "pictures { vdec { class VDecoder } }\nsound_in { adec { class ADecoder } }\n"));
        auto const status = run.wait();
        ASSERT_TRUE(status) << run.err();
        EXPECT_EQ(*status, 1) << run.err();
        auto const errors = error_lines(run.err());
        for (auto const& name : c.missing)
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [&](auto const& line) {
                                        return line.find("Stream never arrived: " + name + "; streams that came: ") !=
                                               std::string::npos;
                                    }))
                << name << "\n"
                << run.err();
        EXPECT_TRUE(last_error(run.err()).ends_with("Job failed: output segments: stream " + c.missing.front() +
                                                    " never arrived"))
            << run.err();
        EXPECT_FALSE(fs::exists(dir / "hls/manifest.m3u8"));
    }
}

// The demo's ladder fed by a file whose sound stops long before its pictures, or whose
// first quality names a subtitle stream that no module makes: the segments are written,
// but not all that they were to carry. The writer says so at WARNING while it runs, at
// most once a second, and at the end an ERROR names the stream and the job fails.
TEST(JobEnd, ALadderThatWroteWithoutAStreamOfAQualityFailsNamingIt) {
    struct Case {
        char const* what;
        std::string media;
        std::string quality_keys;
        std::string missing;
        std::vector<std::string> errors;
    };
    Case const cases[] = {
        {"sound that stops after 2 s of 12",
         "-f lavfi -i testsrc=size=320x240:rate=25:duration=12 -f lavfi -i sine=frequency=440:duration=2 "
         "-c:v libx264 -g 50 -c:a aac -f mpegts",
         "",
         "enc_audio",
         {"Stream lost: enc_audio missing from ", " segments of quality hd"}},
        {"a subtitle stream no module makes",
         "-f lavfi -i testsrc=size=320x240:rate=25:duration=6 -f lavfi -i sine=frequency=440:duration=6 "
         "-c:v libx264 -g 50 -c:a aac -f mpegts",
         "\nsub enc_sub",
         "enc_sub",
         {"Stream never arrived: enc_sub; streams that came: "}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const input = dir / "input";
        ASSERT_TRUE(ffmpeg(dir, c.media + " " + input.string()));
        std::string config =
            ladder(dir, "source { class SimpleDemuxer\nuri \"" + input.string() + "\" }\n\"@pictures|sound_in\" \"\"",
                   "pictures { vdec { class VDecoder } }\nsound_in { adec { class ADecoder } }\n");
        config = std::regex_replace(config, std::regex("video enc_hd\n"), "video enc_hd" + c.quality_keys + "\n");
        Tessaline run(dir, config);
        auto const status = run.wait(time_bound(60s));
        ASSERT_TRUE(status) << run.err();
        EXPECT_EQ(*status, 1) << run.err();
        std::string const log = run.err();
        EXPECT_TRUE(fs::exists(dir / "hls/hd/manifest.m3u8")) << log;
        auto const errors = error_lines(log);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](auto const& line) {
            return std::all_of(c.errors.begin(), c.errors.end(),
                               [&](auto const& piece) { return line.find(piece) != std::string::npos; });
        })) << log;
        EXPECT_NE(last_error(log).find("Job failed: output segments: stream " + c.missing), std::string::npos) << log;
        auto const warnings = lines_with(log, "segments: WARNING! elementary stream not found: " + c.missing);
        ASSERT_FALSE(warnings.empty()) << log;
        auto const stamp = [](std::string const& line) { return std::stoll(line.substr(1, line.find(']') - 1)); };
        EXPECT_LE(static_cast<int64_t>(warnings.size()), stamp(warnings.back()) - stamp(warnings.front()) + 2) << log;
    }
}

// A live ladder whose source has no sound, and a recording beside it that was to carry
// the sound (without its own watchdog, which would end the job at 15 s): 10 s into the
// job each output says once that the sound has not come. Stopped by SIGTERM after that,
// the job could not write what it was to write: each output names the sound in an
// ERROR, and the job fails.
TEST(JobEnd, ALiveOutputSaysOnceThatAStreamHasNotComeAfterTenSeconds) {
    TempDir dir;
    auto const recording = dir / "record.ts";
    std::string config =
        ladder(dir, "source { class FakeSDI\nchannel_name demo\nwidth 640\nheight 360\nnum_a_tracks 0 }",
               "gop { cut { class SyncGop } }\nrecord { mux { class AVMuxer\nformat mpegts\ncheck_context 0\nuri \"" +
                   recording.string() + "\"\nstreams { enc_sd \"\"\n enc_audio \"\" } } }\n");
    config = std::regex_replace(config, std::regex(R"(slices \{ class SyncGop \})"), "\"@gop|record\" \"\"");
    Tessaline job(dir, config);
    std::string const warning = "Configured streams not arrived after 10 s: enc_audio";
    ASSERT_TRUE(wait_for([&] { return !job.running() || count(job.err(), warning) == 2; }, time_bound(40s)))
        << job.err();
    ASSERT_TRUE(job.running()) << *job.status() << "\n" << job.err();
    EXPECT_GE(job.lifetime(), 10s);
    for (char const* category : {"[hlswriter] [WARNING]", "[avmuxer] [WARNING]"})
        EXPECT_EQ(count_lines(job.err(), category, warning), 1u) << category << "\n" << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 1) << job.err();
    EXPECT_EQ(count(job.err(), warning), 2u) << job.err();
    for (char const* category : {"[hlswriter] [ERROR]", "[avmuxer] [ERROR]"})
        EXPECT_EQ(count_lines(job.err(), category, "Stream never arrived: enc_audio; streams that came: "), 1u)
            << category << "\n"
            << job.err();
    EXPECT_NE(last_error(job.err()).find("Job failed: output "), std::string::npos) << job.err();
    EXPECT_FALSE(fs::exists(dir / "hls/manifest.m3u8"));
}

// A file copied whole: the job ends as soon as its output is complete, with no watchdog
// ERROR and no wait for modules that have all stopped.
TEST(JobEnd, AJobEndsSoonAfterItsOutputIsComplete) {
    TempDir dir;
    auto const input = av_file(dir, 3);
    for (auto const& source : {simple_demuxer(input), file_demuxer(input)}) {
        SCOPED_TRACE(source);
        auto const output = dir / "out.ts";
        fs::remove(output);
        Tessaline run(dir, job(source, output.string()));
        std::optional<Clock::time_point> complete;
        ASSERT_TRUE(wait_for([&] {
            if (!complete && run.err().find("All streams ended") != std::string::npos)
                complete = Clock::now();
            return !run.running();
        }));
        ASSERT_TRUE(complete) << run.err();
        EXPECT_LT(Clock::now() - *complete, after_output) << run.err();
        EXPECT_EQ(run.status(), 0) << run.err();
        EXPECT_EQ(run.err().find("Could not create muxer context"), std::string::npos) << run.err();
        EXPECT_EQ(run.err().find("stopping all the same"), std::string::npos) << run.err();
        EXPECT_EQ(probe_packets(dir, output.string(), "v"), 75);
    }
}

// SIGTERM in the middle of a paced input: the job ends at once with a complete file.
TEST(JobEnd, SigtermEndsAJobWithinThreeSeconds) {
    TempDir dir;
    auto const input = av_file(dir, 10);
    std::string const sources[] = {
        file_demuxer(input, ""),
        "class Demuxer\nuri \"" + input + "\"\nrealtime 1",
    };
    std::string const transcode = "dec { class ADecoder }\naenc { class AEncoder\ncodec aac }\n";
    struct Case {
        std::string source;
        std::string modules;
        std::string mux_keys;
    } const cases[] = {
        {sources[0], "", ""},
        {sources[1], "", ""},
        {sources[0], transcode, "streams { aenc \"\" }"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source + "\n" + c.modules);
        auto const output = dir / "out.ts";
        fs::remove(output);
        Tessaline run(dir, job(c.source, output.string(), c.mux_keys, c.modules),
                      {"--log", "filedemuxer=VERBOSE", "--log", "avdemuxer=VERBOSE"});
        // A second of the input has been paced out.
        static std::regex const paced("[Tt]ime from start: [1-9][0-9]*\\.[0-9]+,");
        ASSERT_TRUE(run.until([&] { return std::regex_search(run.err(), paced); })) << run.err();
        ASSERT_TRUE(run.running()) << run.err();
        run.signal(SIGTERM);
        auto const sent = Clock::now();
        ASSERT_TRUE(run.wait()) << run.err();
        EXPECT_LT(Clock::now() - sent, after_sigterm) << run.err();
        EXPECT_EQ(run.status(), 0) << run.err();
        EXPECT_GT(probe_packets(dir, output.string(), "a"), 0);
    }
}

// SIGTERM after the input has ended while the output is stuck (a pipe held open and never
// read): a second into the stop the output gives up on its destination, and the job ends
// failing, naming the output and the packets it lost. The source's end and the stop of
// the job were counted as two modules done, so the job ended at once and reported
// success over a cut-off output.
TEST(JobEnd, SigtermWhileTheOutputIsStuckFailsTheJobNamingIt) {
    TempDir dir;
    auto const input = av_file(dir, 10);
    int round = 0;
    for (auto const& source : {simple_demuxer(input), file_demuxer(input)}) {
        SCOPED_TRACE(source);
        auto const pipe = dir / ("out" + std::to_string(++round) + ".pipe");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        int const reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        Tessaline run(dir, job(source, pipe.string()));
        // The input was read to its end and the muxer writes: the output is more than the
        // pipe holds, so the muxer is stuck before it can finish.
        int held = 0;
        EXPECT_TRUE(run.until([&] {
            return run.err().find("End of file") != std::string::npos && ::ioctl(reader, FIONREAD, &held) == 0 &&
                   held >= 32768;
        })) << held
            << run.err();
        run.signal(SIGTERM);
        auto const sent = Clock::now();
        EXPECT_TRUE(run.wait()) << run.err();
        EXPECT_LT(Clock::now() - sent, after_sigterm) << run.err();
        EXPECT_EQ(run.status(), 1) << run.err();
        EXPECT_NE(run.err().find("mux: output " + pipe.string() + " took no bytes for "), std::string::npos)
            << run.err();
        static std::regex const lost(
            "Job failed: output .*: [1-9][0-9]* packets discarded while its destination "
            "took no bytes");
        EXPECT_TRUE(std::regex_search(last_error(run.err()), lost)) << run.err();
        ::close(reader);
    }
}

// An output in a folder that does not exist: the job fails soon, whether its input ends
// first or goes on, and says once how often the build failed.
TEST(JobEnd, AnOutputThatCannotBeCreatedFailsTheJobSoon) {
    TempDir dir;
    auto const input = av_file(dir, 20);
    for (auto const& source : {simple_demuxer(input), file_demuxer(input, "")}) {
        SCOPED_TRACE(source);
        auto const output = dir / "missing" / "out.ts";
        Tessaline run(dir, job(source, output.string()));
        std::optional<Clock::time_point> failed;
        ASSERT_TRUE(wait_for([&] {
            if (!failed && run.err().find("Can't create AVMuxer") != std::string::npos)
                failed = Clock::now();
            return !run.running();
        }));
        ASSERT_TRUE(failed) << run.err();
        EXPECT_LT(Clock::now() - *failed, output_failure) << run.err();
        EXPECT_NE(run.status(), 0) << run.err();
        EXPECT_LE(count(run.err(), "Can't create AVMuxer"), 2u) << run.err();
        EXPECT_NE(last_error(run.err()).find("Job failed: output " + output.string() + ": Cannot open avio"),
                  std::string::npos)
            << run.err();
    }
}
