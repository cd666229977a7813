// Whole jobs through the PCM processing modules: DTMF cues, re-framing, channel
// selection and muting, on audio made by the ffmpeg program and decoded by the job.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

// A job from dir/input through a decoder and the modules (INFO text, in order); with
// output, the stream enc is muxed into that wav file.
std::string pcm_job(TempDir const& dir, std::string const& input, std::string const& modules,
                    std::string const& output = "", std::string const& source = "class SimpleDemuxer") {
    std::string job = "stream {\n main {\n  src { " + source + "\n uri \"" + (dir / input).string() +
                      "\" }\n  dec { class ADecoder }\n" + modules + "\n";
    if (!output.empty())
        job += "  mux { class AVMuxer\n uri \"" + (dir / output).string() + "\"\n format wav\n streams { enc 1 } }\n";
    return job + " }\n}\n";
}

// The bytes of the packets a Logger tagged tap saw.
size_t tapped_bytes(std::string const& log) {
    static std::regex const size(R"(^packet\(.* size=(\d+) )");
    size_t total = 0;
    for (auto const& line : tapped(log))
        if (std::smatch m; std::regex_search(line, m, size))
            total += std::stoul(m[1]);
    return total;
}

// Runs the job until the tap saw bytes of packets, then stops it; the job's log. The
// modules here end no stream, so the end of the input does not end the muxer: a tap
// right before the muxer leaves it only its own queue to write when the job stops.
std::string run_until_tapped(TempDir const& dir, std::string const& config, size_t bytes) {
    Tessaline job(dir, config, {"--log", "pblog=DEBUG"});
    EXPECT_TRUE(job.until([&] { return tapped_bytes(job.err()) >= bytes; })) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    return job.err();
}

// The samples of a wav file as interleaved signed 16-bit values.
std::vector<int16_t> samples_of(TempDir const& dir, std::string const& wav) {
    output_of(dir, {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", (dir / wav).string(), "-f",
                    "s16le", "-c:a", "pcm_s16le", (dir / (wav + ".raw")).string()});
    std::string const bytes = read_file(dir / (wav + ".raw"));
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// The frequency of a sine in channel c of interleaved samples, from its zero crossings.
double frequency_of(std::vector<int16_t> const& samples, int channels, int c, int rate) {
    size_t crossings = 0;
    size_t const frames = samples.size() / channels;
    for (size_t i = 1; i < frames; ++i)
        if ((samples[(i - 1) * channels + c] < 0) != (samples[i * channels + c] < 0))
            ++crossings;
    return crossings / 2.0 * rate / static_cast<double>(frames);
}

// Keys 1, 2 and # of 100 ms each with 100 ms pauses, each sine at amplitude.
std::string keyed_12hash(std::string const& amplitude) {
    auto const key = [&](char const* from, char const* to, int row, int column) {
        return "between(t\\," + std::string(from) + "\\," + to + ")*" + amplitude + "*(sin(2*PI*" +
               std::to_string(row) + "*t)+sin(2*PI*" + std::to_string(column) + "*t))";
    };
    return "-f lavfi -i aevalsrc=" + key("0.1", "0.2", 697, 1209) + "+" + key("0.3", "0.4", 697, 1336) + "+" +
           key("0.5", "0.6", 941, 1477) + ":s=48000:d=1.2 -c:a pcm_s16le";
}

TEST(AudioProcessingJob, KeyedSequenceRaisesOneOutCueWithItsLogLine) {
    struct Case {
        char const* amplitude;
        size_t cues;
    } const cases[] = {{"0.4", 1}, {"0.03", 0}};
    for (auto const& c : cases) {
        TempDir dir;
        make_media(dir, "keys.wav", keyed_12hash(c.amplitude));
        auto const log = run_until_tapped(dir,
                                          pcm_job(dir, "keys.wav",
                                                  "dtmf { class DtmfDetector\n out_sequence 12#\n in_sequence 34\n"
                                                  " log \"" +
                                                      (dir / "cues" / "dtmf.log").string() +
                                                      "\" }\n"
                                                      "tap { class Logger\n tag tap }"),
                                          48000 * 12 / 10 * 2);
        std::vector<std::string> cues;
        for (auto const& line : tapped(log))
            if (line.starts_with("cue("))
                cues.push_back(line);
        ASSERT_EQ(cues.size(), c.cues) << c.amplitude << "\n" << log;
        std::string const text = read_file(dir / "cues" / "dtmf.log");
        if (c.cues == 0) {
            EXPECT_EQ(text, "time base 1/48000\n");
            continue;
        }
        std::smatch cue;
        ASSERT_TRUE(
            std::regex_search(cues[0], cue, std::regex(R"(^cue\(time=(\d+)\[.* out=1 size=3 stream\(D name="dtmf")")))
            << cues[0];
        // The # ends at 0.6 s and is queued two silent blocks later, in the packet then
        // analysed; the out delay adds one second.
        auto const time = std::stoll(cue[1]);
        EXPECT_GE(time, 48000 + 26400);
        EXPECT_LE(time, 48000 + 31200);
        std::smatch line;
        ASSERT_TRUE(std::regex_match(
            text, line,
            std::regex(R"(time base 1/48000\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ts=(\d+) 12# OUT\n)")))
            << text;
        EXPECT_EQ(std::stoll(line[1]), time);
    }
}

TEST(AudioProcessingJob, ShaperCutsMp2FramesIntoPacketsOf1024OnAnExactClock) {
    TempDir dir;
    make_media(dir, "in.ts", "-f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 -c:a mp2 -f mpegts");
    auto const log = run_until_tapped(
        dir, pcm_job(dir, "in.ts", "shaper { class AudioShaper }\ntap { class Logger\n tag tap }"), 6 * 2048);
    std::regex const packet(R"(^packet\(dts=(\d+)\[.* size=(\d+) stream\(A name="shaper")");
    std::vector<long long> dts;
    for (auto const& line : tapped(log))
        if (std::smatch m; std::regex_search(line, m, packet)) {
            EXPECT_EQ(m[2], "2048");
            dts.push_back(std::stoll(m[1]));
        }
    ASSERT_GE(dts.size(), 6u) << log;
    // The decoder's 1152-sample blocks carry 90 kHz times; the first output starts with
    // the first block.
    std::vector<long long> from_first;
    for (size_t i = 0; i < 6; ++i)
        from_first.push_back(dts[i] - dts[0]);
    EXPECT_EQ(from_first, (std::vector<long long>{0, 2089, 4179, 6269, 8359, 10448}));
}

TEST(AudioProcessingJob, TrackSelectorMakesStereoOfTheChosenChannels) {
    TempDir dir;
    // Channel i carries a sine of 200 * (i + 1) Hz.
    std::string sines;
    for (int i = 1; i <= 8; ++i)
        sines += (i > 1 ? "|" : "") + std::string("0.5*sin(2*PI*") + std::to_string(200 * i) + "*t)";
    make_media(dir, "eight.wav", "-f lavfi -i aevalsrc=" + sines + ":c=7.1:s=48000:d=1 -c:a pcm_s16le");
    run_until_tapped(dir,
                     pcm_job(dir, "eight.wav",
                             "sel { class AudioTrackSelector\n left 5\n right 2 }\n"
                             "enc { class AEncoder\n codec pcm_s16le }\ntap { class Logger\n tag tap }",
                             "out.wav"),
                     48000 * 2 * 2);
    EXPECT_EQ(probe(dir, "out.wav", "stream=channels,sample_rate"), "sample_rate=48000\nchannels=2\n");
    auto const samples = samples_of(dir, "out.wav");
    ASSERT_GE(samples.size(), 2u * 48000 * 9 / 10);
    EXPECT_NEAR(frequency_of(samples, 2, 0, 48000), 1200, 20);
    EXPECT_NEAR(frequency_of(samples, 2, 1, 48000), 600, 20);
}

TEST(AudioProcessingJob, SetTrackIsSavedInTheCachedConfiguration) {
    TempDir dir;
    auto const cached = dir / "cached.info";
    MonitoredJob job(dir, "cached_config \"" + cached.string() +
                              "\"\nstream {\n main {\n  sel { class AudioTrackSelector\n left 0\n right 1 }\n"
                              "  out { class Logger }\n }\n}\n");
    auto const set = job.fetch("module/sel/settrack?left=3&right=2");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "old 0 1\nnew 3 2\n");
    EXPECT_EQ(job.fetch("module/sel/gettrack").body, "3 2\n");
    EXPECT_EQ(job.fetch("module/sel/settrack?left=1&right=x").status, 400);
    EXPECT_TRUE(job.job().until([&] {
        auto const text = read_file(cached);
        return text.find("left 3") != std::string::npos && text.find("right 2") != std::string::npos;
    })) << read_file(cached);
}

TEST(AudioProcessingJob, MuteSilencesAndRestoresTheAudio) {
    TempDir dir;
    // The input paces itself on the video's clock; the decoder takes the audio only.
    make_media(dir, "tone.ts",
               "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -f lavfi -i "
               "testsrc2=size=32x32:rate=5:duration=10 -c:a mp2 -c:v mpeg2video -f mpegts");
    MonitoredJob job(dir, pcm_job(dir, "tone.ts", "mute { class AudioMute }\nenc { class AEncoder\n codec pcm_s16le }",
                                  "out.wav", "class Demuxer\n realtime true"));
    // The muxer writes in large blocks at the input's pace: switch at the first block and
    // back two seconds of audio later; the filter runs ahead of the file alike at both ends.
    auto const written = [&] {
        std::error_code ec;
        auto const size = fs::file_size(dir / "out.wav", ec);
        return ec ? 0 : size;
    };
    constexpr size_t second = 48000 * 2;
    ASSERT_TRUE(job.job().until([&] { return written() >= second; })) << job.job().err();
    EXPECT_EQ(job.fetch("module/mute/on").status, 200);
    EXPECT_EQ(job.fetch("module/mute/status").body, "Audio stream is silent\n");
    auto const muted_at = written();
    ASSERT_TRUE(job.job().until([&] { return written() >= muted_at + 2 * second; })) << job.job().err();
    EXPECT_EQ(job.fetch("module/mute/off").status, 200);
    EXPECT_EQ(job.fetch("module/mute/status").body, "Audio stream is original\n");
    // The muxer keeps at most its write buffer until it closes the file.
    ASSERT_TRUE(job.job().until([&] { return written() >= second * 9; })) << written();
    job.job().signal(SIGTERM);
    EXPECT_EQ(job.job().wait(), 0);

    // Sound, then a stretch of exact silence, then sound again.
    auto const samples = samples_of(dir, "out.wav");
    ASSERT_GE(samples.size(), 48000u * 9);
    auto const silent = std::search_n(samples.begin(), samples.end(), 4800, int16_t{0});
    ASSERT_NE(silent, samples.end());
    auto const sound = std::find_if(silent, samples.end(), [](int16_t s) { return s != 0; });
    EXPECT_GE(sound - silent, 48000 / 2);
    auto const loud = [](auto from, auto to) {
        return std::any_of(from, to, [](int16_t s) { return std::abs(s) > 2000; });
    };
    EXPECT_TRUE(loud(samples.begin(), silent));
    EXPECT_TRUE(loud(sound, samples.end()));
}

}  // namespace
