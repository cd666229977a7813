// Whole jobs over a source whose format changes inside its streams, as a broadcast feed
// does between programmes: three parts of other picture sizes, sample rates and channel
// layouts, concatenated into one transport stream. Every picture must reach the output.
#include <regex>
#include <utility>

#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

struct Part {
    char const* size;
    int rate;
    int channels;
};

// A second each at 25 pictures a second, with timestamps that go on from part to part:
// each part starts a tenth of a second late, so that the muxer does not shift the first
// part for the sound the AAC encoder starts early. The sound lasts 0.9 s, so that with
// that early start and the padding of its last frame no part's sound overlaps the next.
constexpr Part parts[] = {{"320x240", 48000, 2}, {"640x360", 44100, 1}, {"176x144", 32000, 2}};
constexpr size_t pictures_per_part = 25;
constexpr size_t pictures = pictures_per_part * std::size(parts);

// The forms of the source a test reads.
enum class Variant {
    // The three parts one after another, as cat joins them.
    joined,
    // The same copied once more through the ffmpeg program, whose headers keep the first
    // part's stream parameters.
    remuxed,
    // The three parts and a fourth like the first, so that the third part's segment of a
    // live job closes while the source still plays.
    longer,
};

// The source in all its forms, made once for the test program.
class Source {
public:
    static Source const& get() {
        static Source const source;
        return source;
    }
    fs::path file(Variant v) const {
        return _dir / (v == Variant::joined ? "joined.ts" : v == Variant::remuxed ? "remuxed.ts" : "longer.ts");
    }

private:
    Source() {
        std::string joined;
        for (size_t i = 0; i < std::size(parts); ++i)
            joined += part(i, parts[i]);
        _dir.write("joined.ts", joined);
        _dir.write("longer.ts", joined + part(std::size(parts), parts[0]));
        output_of(_dir, {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", file(Variant::joined).string(), "-map", "0",
                         "-c", "copy", "-f", "mpegts", file(Variant::remuxed).string()});
    }

    // The bytes of the part at its place in the sequence.
    std::string part(size_t index, Part const& p) const {
        std::string const name = "part" + std::to_string(index) + ".ts";
        make_media(_dir, name,
                   std::string("-f lavfi -i testsrc2=size=") + p.size +
                       ":rate=25:duration=1 -f lavfi -i sine=r=" + std::to_string(p.rate) +
                       ":f=" + std::to_string(440 * (index + 1)) + ":d=0.9 -ac " + std::to_string(p.channels) +
                       " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -output_ts_offset " +
                       std::to_string(index + 0.1) + " -f mpegts");
        return read_file(_dir / name);
    }

    TempDir _dir;
};

// The configuration with the source in the place of "SOURCE", the test's folder in the
// place of "DIR" and the modules between the video decoder and its encoder in the place
// of "BETWEEN".
std::string job(TempDir const& dir, std::string const& config, std::string const& between = "",
                Variant source = Variant::joined) {
    std::string out = std::regex_replace(config, std::regex("BETWEEN"), between);
    out = std::regex_replace(out, std::regex("SOURCE"), Source::get().file(source).string());
    return std::regex_replace(out, std::regex("DIR"), dir.path().string());
}

// Video and audio decoded and encoded again into one transport stream; the audio is
// resampled to one format ahead of its encoder, the video goes as the middle modules
// make it.
constexpr char transcode[] = R"(
stream {
    main {
        src { class SimpleDemuxer
              uri "SOURCE" }
        "@video|sound" ""
        mux { class AVMuxer
              uri "DIR/out.ts"
              format mpegts
              streams { venc 0x100
                        aenc 0x101 } }
    }
    video {
        vdec { class VDecoder }
        BETWEEN
        venc { class VEncoder
               codec libx264
               options { preset ultrafast } }
    }
    sound {
        adec { class ADecoder }
        resample { class AudioResampler
                   options { samplerate 48000
                             sampleformat fltp
                             layout stereo } }
        aenc { class AEncoder
               codec aac }
    }
}
)";

// What ffprobe decodes of the file's video: one "width,height" a picture.
std::vector<std::string> picture_sizes(TempDir const& dir, std::string const& name) {
    std::vector<std::string> sizes;
    std::istringstream lines(output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "frame=width,height", "-of", "csv=p=0", (dir / name).string()}));
    // A line may end with separators of entries the picture lacks.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            sizes.push_back(line.substr(0, line.find_last_not_of(',') + 1));
    return sizes;
}

// The ffmpeg program decodes every stream of the file without a complaint.
std::string decode_errors(TempDir const& dir, std::string const& name) {
    static int count = 0;
    Child run({"ffmpeg", "-v", "error", "-nostdin", "-i", (dir / name).string(), "-map", "0", "-f", "null", "-"},
              dir.path(), "decode-" + std::to_string(++count));
    run.wait();
    return run.err();
}

// The sample rate and channel count of the file's sound, as its program lists it first.
std::string sound_format(TempDir const& dir, std::string const& name) {
    auto const out = output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                     "stream=sample_rate,channels", "-of", "csv=p=0", (dir / name).string()});
    return out.substr(0, out.find('\n'));
}

// From the first sound to the end of the last, in seconds: the three parts with the gaps
// between them.
double audio_duration(TempDir const& dir, std::string const& name) {
    return std::stod(output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                     "stream=duration", "-of", "csv=p=0", (dir / name).string()}));
}

class SizeChange : public ::testing::TestWithParam<bool> {};

// The encoder fed the decoder's pictures directly follows each new size: it reopens
// and says so, and the pictures keep their sizes.
TEST_P(SizeChange, EveryPictureIsWrittenAtItsOwnSize) {
    TempDir dir;
    auto const log = run_to_end(dir, job(dir, transcode, "", GetParam() ? Variant::remuxed : Variant::joined),
                                {"--log", "avvencoder=NOTICE"});
    EXPECT_EQ(count(log, "encoder reopened"), 2u) << log;
    EXPECT_EQ(log.find("Error during decoding"), std::string::npos) << log;
    auto const sizes = picture_sizes(dir, "out.ts");
    ASSERT_EQ(sizes.size(), pictures);
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string expected = parts[i / pictures_per_part].size;
        expected[expected.find('x')] = ',';
        EXPECT_EQ(sizes[i], expected) << "picture " << i;
    }
    EXPECT_EQ(decode_errors(dir, "out.ts"), "");
    EXPECT_EQ(sound_format(dir, "out.ts"), "48000,2");
    EXPECT_GT(audio_duration(dir, "out.ts"), 2.8);
}

INSTANTIATE_TEST_SUITE_P(Source, SizeChange, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Remuxed" : "Concatenated"; });

struct Between {
    char const* name;
    // Modules between the video decoder and its encoder.
    char const* modules;
    // The size of every picture written.
    char const* size;
};

void PrintTo(Between const& b, std::ostream* os) {
    *os << b.name;
}

class FollowingModules : public ::testing::TestWithParam<Between> {};

// The modules between decoder and encoder make their scalers, graphs and overlays
// again for each new size; a fixed output size leaves the encoder open.
TEST_P(FollowingModules, PassEveryPictureAndKeepTheEncoderOpen) {
    TempDir dir;
    make_media(dir, "logo.png", "-f lavfi -i color=c=red:s=32x16 -frames:v 1");
    auto const log = run_to_end(dir, job(dir, transcode, GetParam().modules), {"--log", "avvencoder=NOTICE"});
    EXPECT_EQ(log.find("encoder reopened"), std::string::npos) << log;
    auto const sizes = picture_sizes(dir, "out.ts");
    ASSERT_EQ(sizes.size(), pictures) << log;
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], GetParam().size) << "picture " << i;
    EXPECT_EQ(decode_errors(dir, "out.ts"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modules, FollowingModules,
    ::testing::Values(
        Between{"VideoFilters", "scale { class VideoFilters\n options { width 320\n height 240 } }", "320,240"},
        Between{"ImageResampler", "scale { class ImageResampler\n options { width 320\n height 240 } }", "320,240"},
        Between{"FilterComplex",
                "mix { class FilterComplex\n options { filter_scheme \"[vdec]->[mix]\"\n"
                " filter_line \"[vdec]scale=320:240[mix]\" } }",
                "320,240"},
        Between{"PNGOverlayAndScaler",
                "logo { class PNGOverlay\n png_uri \"DIR/logo.png\" }\n"
                "scale { class VideoFilters\n options { width 320\n height 240 } }",
                "320,240"},
        Between{"Overlay", "canvas { class Overlay\n width 320\n height 240\n streams { vdec { x 0\n y 0 } } }",
                "320,240"}),
    [](auto const& info) { return std::string(info.param.name); });

// AudioFilters ahead of the audio encoder makes its chain again for each new rate and
// layout, and the encoder behind it goes on.
TEST(FormatChangeJob, AudioFiltersFollowTheRateAndLayout) {
    TempDir dir;
    std::string config = std::regex_replace(
        transcode, std::regex(R"(resample \{ class AudioResampler[^}]*\} \})"),
        "resample { class AudioFilters\n options { samplerate 48000\n layout stereo\n sample_format 8 } }");
    auto const log = run_to_end(dir, job(dir, config), {"--log", "avaencoder=NOTICE", "--log", "audiofilters=INFO"});
    EXPECT_EQ(count(log, "filters made anew"), 2u) << log;
    EXPECT_EQ(log.find("encoder reopened"), std::string::npos) << log;
    EXPECT_EQ(sound_format(dir, "out.ts"), "48000,2");
    EXPECT_EQ(decode_errors(dir, "out.ts"), "");
    EXPECT_GT(audio_duration(dir, "out.ts"), 2.8);
}

// The segments a media playlist lists, in order.
std::vector<std::string> segment_uris_of(fs::path const& playlist) {
    std::vector<std::string> out;
    std::istringstream lines(read_file(playlist));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    }
    return out;
}

// A live job reading the longer source once at its own pace into HLS of two qualities:
// one scaled to a fixed size, one at the source's sizes, whose encoder reopens at each
// change. Both playlists go on across the changes, a segment a part, each segment whole.
TEST(FormatChangeJob, LiveHlsKeepsItsPlaylistsGoingAcrossTheChanges) {
    TempDir dir;
    std::string const config = R"(
stream {
    main {
        src { class FileDemuxer
              stream_loop 1
              uri "SOURCE" }
        "@fixed|source|sound" ""
        slices { class SyncGop }
        segments { class HlsWriter
                   segment_length 1
                   quality { id fixed
                             video enc_fixed
                             audio aenc }
                   quality { id source
                             video enc_source
                             audio aenc } }
        files { class FileHlsSaver
                docroot "DIR/hls" }
        playlists { class M3U8Maker }
    }
    fixed {
        dec_fixed { class VDecoder }
        scale { class VideoFilters
                options { width 320
                          height 240 } }
        enc_fixed { class VEncoder
                    codec libx264
                    options { preset ultrafast
                              gop 25
                              g 25
                              sc_threshold 0 } }
    }
    source {
        dec_source { class VDecoder }
        enc_source { class VEncoder
                     codec libx264
                     options { preset ultrafast
                               gop 25
                               g 25
                               sc_threshold 0 } }
    }
    sound {
        adec { class ADecoder }
        resample { class AudioResampler
                   options { samplerate 48000
                             sampleformat fltp
                             layout stereo } }
        aenc { class AEncoder
               codec aac }
    }
}
)";
    Tessaline live(dir, job(dir, config, "", Variant::longer));
    auto const fixed = dir / "hls/fixed/manifest.m3u8";
    auto const source = dir / "hls/source/manifest.m3u8";
    auto const listed = [&](size_t n) {
        return live.until([&] { return segment_uris_of(fixed).size() >= n && segment_uris_of(source).size() >= n; });
    };
    // The playlists grow past the first change while the source still plays.
    ASSERT_TRUE(listed(2)) << live.err();
    EXPECT_TRUE(live.running()) << live.err();
    ASSERT_TRUE(listed(3)) << live.err();
    EXPECT_EQ(live.wait(), 0) << live.err();

    for (auto const& [playlist, scaled] : {std::pair{fixed, true}, std::pair{source, false}}) {
        SCOPED_TRACE(playlist.string());
        auto const segments = segment_uris_of(playlist);
        for (size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(segments[i]);
            auto const file = (playlist.parent_path() / segments[i]).lexically_relative(dir.path()).string();
            EXPECT_EQ(decode_errors(dir, file), "");
            std::string size = scaled ? "320x240" : parts[i % std::size(parts)].size;
            size[size.find('x')] = ',';
            EXPECT_EQ(picture_sizes(dir, file), std::vector<std::string>(pictures_per_part, size));
        }
    }
}

}  // namespace
