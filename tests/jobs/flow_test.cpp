// Whole jobs whose graph splits and joins again: a file read as fast as it goes must end
// with everything written whichever branch finishes first, and the bounded queues must
// hold a fast source back without locking the graph.

#include <string>

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// Runs the job to its end, which comes once its muxer has seen every stream end; returns
// the job's peak resident set in KiB.
long run_until_all_streams_ended(TempDir const& dir, std::string const& config) {
    Tessaline job(dir, config);
    long peak = 0;
    bool const ended = wait_for(
        [&] {
            peak = std::max(peak, process_kib(job.pid(), "VmHWM"));
            return !job.running();
        },
        120s);
    EXPECT_TRUE(ended) << job.err();
    EXPECT_EQ(job.status(), 0) << job.err();
    EXPECT_NE(job.err().find("All streams ended"), std::string::npos) << job.err();
    return peak;
}

// A file job: the demuxer, the blocks named by branches side by side, and a muxer of the
// listed streams. On a crowded machine the first pictures may take longer than the
// muxer's watchdog allows; these jobs are about their end, so it is off.
std::string file_job(fs::path const& input, std::string const& branches, std::string const& streams,
                     fs::path const& out, std::string const& blocks, std::string const& source = "SimpleDemuxer") {
    return R"(
stream {
    main {
        src {
            class )" +
           source + R"(
            uri )" +
           input.string() + R"(
        }
        "@)" +
           branches + R"(" ""
        mux {
            class AVMuxer
            check_context 0
            streams { )" +
           streams + R"( }
            format mpegts
            uri )" +
           out.string() + R"(
        }
    }
    audio {
        adec {
            class ADecoder
            input src.a.0
        }
        aenc {
            class AEncoder
            codec aac
        }
    }
)" + blocks +
           "}\n";
}

// A libx264 encoder block; two threads keep its memory the same on every machine.
std::string encoder(std::string const& name, std::string const& preset) {
    return "        " + name +
           " {\n            class VEncoder\n            codec libx264\n            options {\n"
           "                preset " +
           preset + "\n                threads 2\n            }\n        }\n";
}

}  // namespace

// The audio branch ends long before libx264, with its look-ahead, describes the video:
// the muxer still waits for the video and writes every frame of both.
TEST(FlowJob, TranscodeWritesEveryFrameWhicheverBranchEndsFirst) {
    TempDir dir;
    auto const input = dir / "in.ts";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 5 -c:v libx264 "
                       "-preset ultrafast -c:a aac -f mpegts " +
                           input.string()));
    auto const out = dir / "out.ts";
    run_until_all_streams_ended(dir, file_job(input, "video|audio", "venc \"\" aenc \"\"", out, R"(
    video {
        vdec {
            class VDecoder
            input src.v.0
        }
)" + encoder("venc", "medium") + "    }\n"));
    EXPECT_EQ(probe_packets(dir, out.string(), "v"), 125);
    EXPECT_GE(probe_packets(dir, out.string(), "a"), probe_packets(dir, input.string(), "a"));
}

// A file source that ends the job itself: its StopAll reaches the muxer through the
// audio branch long before libx264 has flushed its look-ahead, and the muxer and the job
// still wait for the video branch's end.
TEST(FlowJob, AFileJobThatEndsItselfKeepsTheSlowBranchsTail) {
    TempDir dir;
    auto const input = dir / "in.ts";
    // This source names its streams by their index: the audio comes first, as the audio
    // block expects.
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i sine -f lavfi -i testsrc=size=320x240:rate=25 -map 0:a -map 1:v -t 5 "
                       "-c:v libx264 -preset ultrafast -c:a aac -f mpegts " +
                           input.string()));
    auto const out = dir / "out.ts";
    Tessaline job(dir, file_job(input, "video|audio", "venc \"\" aenc \"\"", out, R"(
    video {
        vdec {
            class VDecoder
            input src.v.1
        }
)" + encoder("venc", "slow") + "    }\n",
                                "FileDemuxer\n            stream_loop 1\n            realtime 0"));
    ASSERT_TRUE(wait_for([&] { return !job.running(); }, 120s));
    EXPECT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(probe_packets(dir, out.string(), "v"), 125) << job.err();
}

// One decoder feeds a slow 720p encoder and a fast small one, joined again in one file:
// the decoder runs only a few pictures ahead of the slow branch, so the job ends whole,
// and its memory stays below the 280 MB that its decoded pictures alone would fill on
// top of what the encoders hold.
TEST(FlowJob, ASlowAndAFastBranchJoinedAgainEndWholeInBoundedMemory) {
    TempDir dir;
    auto const input = dir / "in.ts";
    // MPEG-2 is quick to make and to decode, so the decoder can outrun the slow branch.
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi -i sine -t 8 -c:v mpeg2video "
                       "-q:v 4 -c:a aac -f mpegts " +
                           input.string()));
    auto const out = dir / "out.ts";
    long const peak_kib =
        run_until_all_streams_ended(dir, file_job(input, "video|audio", "slow \"\" fast \"\" aenc \"\"", out, R"(
    video {
        vdec {
            class VDecoder
            input src.v.0
        }
        "@slow|fast" ""
    }
    slow {
)" + encoder("slow", "veryfast") + R"(    }
    fast {
        small {
            class ImageResampler
            options {
                width 160
                height 90
            }
        }
)" + encoder("fast", "ultrafast") + "    }\n"));
    Child probe({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=width,nb_read_packets", "-of",
                 "csv=p=0", out.string()},
                dir.path(), "ffprobe");
    probe.wait();
    EXPECT_TRUE(probe.out().starts_with("1280,200\n160,200\n")) << probe.out();
    EXPECT_LT(peak_kib, memory_bound_kib(300 * 1024));
}

namespace {

// The MD5 of the decoded pictures or sound of a file's first stream of one type ("v",
// "a"): every plane of every picture, every channel of every sample, whatever the times.
std::string decoded_md5(TempDir const& dir, fs::path const& file, char const* type) {
    Child run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", std::string("0:") + type + ":0", "-f",
               "md5", "-"},
              dir.path(), "ffmpeg-md5");
    EXPECT_EQ(run.wait(tool_deadline), 0) << run.err();
    return run.out();
}

// A file played once into an AVRenum named renum: its streams are renum.in.v.0 and
// renum.in.a.1.
std::string renumbered(fs::path const& input, std::string const& rest, bool realtime = false) {
    return "stream {\nmain {\nin { class FileDemuxer\nuri \"" + input.string() + "\"\nstream_loop 1\nrealtime " +
           (realtime ? "1" : "0") + " }\nrenum { class AVRenum }\n" + rest;
}

}  // namespace

// Every stream behind an AVRenum has dots in its name. A FilterStream takes such a name as
// its key, after "class" or any key of every module, and an AVMuxer's "streams" as its
// own: the video and the sound each pass one branch whole and meet again in the file.
TEST(FlowJob, StreamNamesWithDotsAreKeysOfFilterStreamAndTheMuxer) {
    TempDir dir;
    auto const input = dir / "in.ts";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 2 -c:v libx264 "
                       "-g 25 -bf 0 -c:a aac -f mpegts " +
                           input.string()));
    auto const out = dir / "out.ts";
    Tessaline job(dir,
                  renumbered(input,
                             "\"@pictures|sound\" \"\"\nmux { class AVMuxer\nformat mpegts\ncheck_context 0\n"
                             "streams { renum.in.v.0 \"\"\nrenum.in.a.1 \"\" }\nuri \"" +
                                 out.string() +
                                 "\" }\n}\n"
                                 "pictures { keep_v { class FilterStream\nrenum.in.v.0 \"\" } }\n"
                                 "sound { keep_a { class FilterStream\nqueue_bytes 1000000\nrenum.in.a.1 \"\" } }\n"
                                 "}\n"));
    ASSERT_TRUE(wait_for([&] { return !job.running(); }, 120s)) << job.err();
    ASSERT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(count(job.err(), "unknown key"), 0u) << job.err();
    EXPECT_EQ(probe_packets(dir, out.string(), "v"), 50);
    EXPECT_EQ(decoded_md5(dir, out, "v"), decoded_md5(dir, input, "v"));
    EXPECT_EQ(decoded_md5(dir, out, "a"), decoded_md5(dir, input, "a"));
}

// An HLS quality that names a stream no slice holds: the slices still come, a fifth of a
// second each, and the writer says so at most once a second, with the count and the names
// the slices do hold, never with the slices themselves; at the end the job fails, naming
// the streams that came beside the missing one.
TEST(FlowJob, AStreamAskedForThatNoSliceHoldsIsToldOnceASecondNamingThoseThatCame) {
    TempDir dir;
    auto const input = dir / "in.ts";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 4 -c:v libx264 "
                       "-g 5 -bf 0 -c:a aac -f mpegts " +
                           input.string()));
    Tessaline job(dir, renumbered(input,
                                  "slices { class SyncGop }\nsegments { class HlsWriter\nsegment_length 1\n"
                                  "quality { id hd\nvideo renum.v0\naudio renum.in.a.1 } }\n}\n}\n",
                                  true));
    ASSERT_TRUE(wait_for([&] { return !job.running(); }, 60s)) << job.err();
    EXPECT_EQ(job.wait(), 1) << job.err();
    std::string const told =
        "segments: WARNING! elementary stream not found: renum.v0 (the slice holds renum.in.a.1, renum.in.v.0)";
    std::vector<std::string> lines;
    std::istringstream in(job.err());
    for (std::string line; std::getline(in, line);)
        if (line.find("elementary stream not found") != std::string::npos)
            lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << job.err();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(job.lifetime()).count();
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 2) << job.err();
    size_t counted = 0;
    for (auto const& line : lines) {
        EXPECT_NE(line.find("[WARNING]"), std::string::npos) << line;
        EXPECT_NE(line.find(told), std::string::npos) << line;
        EXPECT_LT(line.size(), told.size() + 150) << line;
        counted += line.find(" times in the last second)") != std::string::npos;
    }
    EXPECT_GE(counted, 1u) << job.err();
    EXPECT_NE(job.err().find("Stream never arrived: renum.v0; streams that came: renum.in.a.1, renum.in.v.0"),
              std::string::npos)
        << job.err();
}
