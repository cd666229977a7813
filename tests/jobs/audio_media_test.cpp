// Whole jobs through the audio codecs: decoding and encoding again, resampling and a
// bitstream filter, on media made by the ffmpeg program and checked with ffprobe.
#include <regex>

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

// Sends a generated sine through decoding, encoding, resampling or a bitstream filter, and
// compares the result with the input by ffprobe or by the lines of a Logger placed in the chain.
// The text ends in "duration=", so each test must append the seconds first and then its codec and
// format. run_to_end returns only after the muxer has finished and the job has exited, so the
// output file and the log are complete when they are read.
constexpr char tone[] = "-f lavfi -i sine=frequency=500:sample_rate=48000:duration=";

TEST(AudioMediaJob, AacTranscodeKeepsTheDuration) {
    TempDir dir;
    make_media(dir, "in.ts", std::string(tone) + "4 -ac 2 -c:a aac -f mpegts");
    run_to_end(dir, media_job(dir, "in.ts", "dec { class ADecoder }\n enc { class AEncoder\n codec aac }", "out.ts",
                              "mpegts", "enc", "0x101"));
    // Comparing four characters checks the first line alone, whatever ffprobe prints after it.
    EXPECT_EQ(probe(dir, "out.ts", "stream=codec_name", "csv=p=0").substr(0, 4), "aac\n");
    // An AAC frame of 1024 samples lasts about 21 ms at 48 kHz, so the tolerance allows for a
    // little over four frames of padding or loss.
    EXPECT_NEAR(probe_duration(dir, "out.ts"), probe_duration(dir, "in.ts"), 0.1);
}

TEST(AudioMediaJob, ResamplerConvertsRateFormatAndLayoutWithATimeSyncBeforeEachBlock) {
    TempDir dir;
    make_media(dir, "in.ts", std::string(tone) + "2 -ac 2 -c:a aac -f mpegts");
    auto const log = run_to_end(dir,
                                media_job(dir, "in.ts",
                                          "dec { class ADecoder }\n"
                                          "res { class AudioResampler\n options { samplerate 22050\n"
                                          " sampleformat s16\n layout mono } }\n"
                                          "tap { class Logger\n tag tap }\n"
                                          "enc { class AEncoder\n codec pcm_s16le }",
                                          "out.wav", "wav", "enc", "1"),
                                {"--log", "pblog=DEBUG"});
    EXPECT_EQ(probe(dir, "out.wav", "stream=codec_name,sample_rate,channels"),
              "codec_name=pcm_s16le\nsample_rate=22050\nchannels=1\n");

    // The tap sees what the resampler emits: every block right after its TimeSync.
    auto const lines = tapped(log);
    size_t blocks = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("packet(")) {
            ++blocks;
            // Must stop the test here: for i = 0 the index i - 1 would wrap round to a huge value.
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(lines[i - 1].starts_with("TimeSync(")) << lines[i - 1];
        }
    // Without this bound a log with no packets would pass the loop. Two seconds at 48 kHz are
    // about 94 AAC frames, so 40 leaves room for larger blocks.
    EXPECT_GT(blocks, 40u);
}

// An ADTS header without a checksum takes seven bytes, so a 200-byte packet must leave the filter
// with 193. The tap stands before the muxer and sees the filter's own sizes.
TEST(AudioMediaJob, AdtsToAscMakesEveryAudioPacketSevenBytesShorter) {
    TempDir dir;
    make_media(dir, "in.ts", std::string(tone) + "2 -c:a aac -f mpegts");
    auto const log = run_to_end(dir,
                                media_job(dir, "in.ts",
                                          "bsf { class BSFilters\n audio { aac_adtstoasc } }\n"
                                          "tap { class Logger\n tag tap }",
                                          "out.ts", "mpegts", "bsf.a.0", "0x101"),
                                {"--log", "pblog=DEBUG"});

    std::vector<size_t> in_sizes;
    std::istringstream probed(probe(dir, "in.ts", "packet=size"));
    for (std::string line; std::getline(probed, line);)
        in_sizes.push_back(std::stoul(line.substr(std::string("size=").size())));
    std::vector<size_t> out_sizes;
    std::regex const size(R"(^packet\(.* size=(\d+) stream\(A name="bsf\.a\.0")");
    for (auto const& line : tapped(log))
        if (std::smatch m; std::regex_search(line, m, size))
            out_sizes.push_back(std::stoul(m[1]));
    // Equal counts are required before the loop, which indexes both lists by the input's length.
    ASSERT_EQ(out_sizes.size(), in_sizes.size());
    for (size_t i = 0; i < in_sizes.size(); ++i)
        EXPECT_EQ(out_sizes[i] + 7, in_sizes[i]) << i;
}

}  // namespace
