// Whole jobs through the libavfilter modules: scaling and restamping with VideoFilters,
// two cameras side by side with FilterComplex, and resampling with a volume change with
// AudioFilters, on media made by the ffmpeg program and checked with ffprobe.
#include <regex>

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

// The configuration with its folder in the place of "DIR".
std::string in_dir(TempDir const& dir, std::string const& config) {
    return std::regex_replace(config, std::regex("DIR"), dir.path().string());
}

// The pictures ffprobe decodes from the file's video.
std::string frame_count(TempDir const& dir, std::string const& name) {
    return output_of(dir, {"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                           "csv=p=0", (dir / name).string()});
}

// Full HD pictures take long through a loaded machine: the muxer waits for its streams,
// and the test for the end, longer than usual.
TEST(FilterGraphJob, VideoFiltersScalesAndRestampsAFullHdSource) {
    TempDir dir;
    make_media(dir, "in.ts",
               "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 0.4 -c:v libx264 -preset ultrafast -f mpegts");
    std::string const config = R"(
stream {
    main {
        src { class SimpleDemuxer
              uri "DIR/in.ts" }
        dec { class VDecoder }
        scale {
            class VideoFilters
            options {
                width 1280
                fps 25
            }
        }
        enc { class VEncoder
              codec libx264
              options { preset ultrafast } }
        mux { class AVMuxer
              uri "DIR/out.nut"
              format nut
              check_context 120
              streams { enc 0 } }
    }
}
)";
    auto const log = run_to_end(dir, in_dir(dir, config), {"--log", "videofilters=NOTICE"}, 120s);
    EXPECT_NE(log.find("filter_line: fps=25/1,scale=1280:720:flags=bicubic:interl=-1,setsar=1/1"), std::string::npos)
        << log;
    EXPECT_EQ(probe(dir, "out.nut", "stream=width,height,r_frame_rate,sample_aspect_ratio"),
              "width=1280\nheight=720\nsample_aspect_ratio=1:1\nr_frame_rate=25/1\n");
    // Every picture of the 0.4 s, the last ones let out of the rate filter at the end.
    EXPECT_EQ(frame_count(dir, "out.nut"), "10\n");
}

TEST(FilterGraphJob, FilterComplexStacksTwoCamerasIntoOneStream) {
    TempDir dir;
    for (char const* name : {"cam1.ts", "cam2.ts"})
        make_media(dir, name,
                   "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.6 -c:v libx264 -preset ultrafast -f mpegts");
    // Two sources side by side feed the mixer; each decoder names its stream.
    std::string const config = R"(
stream {
    main {
        "@one|two" ""
        mix {
            class FilterComplex
            options {
                filter_scheme "[cam1][cam2]->[mix]"
                filter_line "[cam1][cam2]hstack[mix]"
            }
        }
        enc { class VEncoder
              codec libx264
              options { preset ultrafast } }
        mux { class AVMuxer
              uri "DIR/out.nut"
              format nut
              streams { enc 0 } }
    }
    one {
        src1 { class SimpleDemuxer
               uri "DIR/cam1.ts" }
        dec1 { class VDecoder
               output cam1 }
    }
    two {
        src2 { class SimpleDemuxer
               uri "DIR/cam2.ts" }
        dec2 { class VDecoder
               output cam2 }
    }
}
)";
    run_to_end(dir, in_dir(dir, config));
    EXPECT_EQ(probe(dir, "out.nut", "stream=codec_type,width,height"), "codec_type=video\nwidth=1440\nheight=576\n");
    EXPECT_EQ(frame_count(dir, "out.nut"), "15\n");
}

// The mean level of a file's audio as the volumedetect filter measures it, in dB.
double mean_volume(TempDir const& dir, std::string const& name) {
    Child run(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", (dir / name).string(), "-af", "volumedetect", "-f", "null", "-"},
        dir.path(), "volumedetect");
    EXPECT_EQ(run.wait(), 0);
    std::smatch m;
    std::string const err = run.err();
    EXPECT_TRUE(std::regex_search(err, m, std::regex(R"(mean_volume: (-?[\d.]+) dB)"))) << err;
    return m.empty() ? 0 : std::stod(m[1]);
}

TEST(FilterGraphJob, AudioFiltersResamplesAndHalvesTheVolume) {
    TempDir dir;
    make_media(dir, "in.wav", "-f lavfi -i sine=frequency=500:sample_rate=48000:duration=2 -ac 2 -c:a pcm_s16le");
    auto const log = run_to_end(dir,
                                media_job(dir, "in.wav",
                                          "dec { class ADecoder }\n"
                                          "gain { class AudioFilters\n"
                                          " options { layout stereo\n samplerate 44100\n volume 0.5 } }\n"
                                          "enc { class AEncoder\n codec pcm_s16le }",
                                          "out.wav", "wav", "enc", "1"),
                                {"--log", "audiofilters=INFO"});
    EXPECT_NE(log.find("audio filter line: aresample=44100,aformat=channel_layouts=stereo,"
                       "volume=volume=0.5:precision=fixed"),
              std::string::npos)
        << log;
    EXPECT_EQ(probe(dir, "out.wav", "stream=sample_rate,channels"), "sample_rate=44100\nchannels=2\n");
    EXPECT_NEAR(probe_duration(dir, "out.wav"), 2.0, 0.05);
    EXPECT_NEAR(mean_volume(dir, "out.wav") - mean_volume(dir, "in.wav"), -6.02, 0.3);
}

TEST(FilterGraphJob, FiltersThatCannotBeMadeEndTheJobAtTheStart) {
    struct Case {
        char const* module;
        char const* error;
    };
    Case const cases[] = {
        {"vf { class VideoFilters\n nosuchfilter }", "\"nosuchfilter\": no libavfilter filter of that name"},
        {"fc { class FilterComplex\n options { filter_scheme \"[a]->\" } }", "a side without streams"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.module);
        TempDir dir;
        Tessaline job(dir, std::string("stream { main { ") + c.module + "\n out { class Logger } } }");
        EXPECT_EQ(job.wait(), 1) << job.err();
        EXPECT_NE(job.err().find(c.error), std::string::npos) << job.err();
    }
}

}  // namespace
