// Whole jobs that write the HLS renditions beside the transport-stream quality: the AAC
// audio rendition, the WebVTT subtitle rendition and their fragments maps, from a file
// of video, audio and WebVTT subtitles; checked with ffprobe and ffmpeg and against the
// subtitles the input carries.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "../tessaline/rendition_test_helpers.hpp"
#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

using tessaline_test::VttCue;

// The input's subtitles, in stream milliseconds. Key frames fall on whole seconds and
// segments start at even ones, so no subtitle starts on a segment boundary; several
// run across one, "four" across two. An input of 11 s ends within "six".
struct Subtitle {
    long from;
    long to;
    std::string text;
};
std::vector<Subtitle> const subtitles{{500, 1500, "one"},   {1500, 2500, "two"},  {3000, 4500, "three"},
                                      {5000, 8500, "four"}, {9000, 9500, "five"}, {10500, 11500, "six"}};

// "mm:ss.mmm", as the WebVTT muxer writes times under an hour.
std::string vtt_time(long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld.%03ld", ms / 60000, ms / 1000 % 60, ms % 1000);
    return text;
}

// H.264 with a key frame every second, starting at 0, AAC and the subtitles, as Matroska.
fs::path make_subtitled_input(TempDir const& dir, int input_seconds) {
    std::string vtt = "WEBVTT\n";
    for (auto const& s : subtitles)
        vtt += "\n" + vtt_time(s.from) + " --> " + vtt_time(s.to) + "\n" + s.text + "\n";
    auto const subs = dir.write("subs.vtt", vtt);
    auto const input = dir / "in.mkv";
    EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -i " +
                                subs.string() + " -t " + std::to_string(input_seconds) +
                                " -map 0 -map 1 -map 2 -c:v libx264 -g 25 -sc_threshold 0 -bf 0 -c:a aac -c:s webvtt"
                                " -avoid_negative_ts disabled " +
                                input.string()));
    return input;
}

// One whole job; the cases differ only by these values.
struct Case {
    char const* name;
    int segment_length;  // of all three writers; 4 leaves it to the AAC writer's default
    bool dont_overlap;   // subtitles cut at the next one and at segment ends
    bool common_map;     // one fragments map for both renditions, outside their directories
    int counter;         // the saved segment counter the renditions start from; 0: none
    int input_seconds;   // not a whole number of segments: the last one is shorter
};

void PrintTo(Case const& c, std::ostream* os) {
    *os << c.name;
}

std::string const aac_id = "aud";
std::string const vtt_id = "en";

// The input through SyncGop into the transport-stream quality and both renditions; the
// renditions' announcements pass the fragments map saver, and every announcement reaches
// the playlist writer. The AAC module is named "AACWriter#aud" and takes its id from
// that name.
std::string job_config(Case const& c, fs::path const& input, fs::path const& root, fs::path const& maps,
                       fs::path const& cached) {
    std::string const length = "segment_length " + std::to_string(c.segment_length) + "\n";
    std::string const counter =
        c.counter ? "save_sequence true\nsegment_count " + std::to_string(c.counter) + "\n" : std::string();
    return "cached_config " + cached.string() + R"(
stream {
    main {
        input {
            class SimpleDemuxer
            uri )" +
           input.string() + R"(
            streamname "{{type}}{{#}}"
        }
        slices { class SyncGop }
        "@ts|renditions" ""
        playlists { class M3U8Maker }
    }
    ts {
        segments {
            class HlsWriter
            )" +
           length + R"(
            quality {
                id hd
                video v0
                audio a0
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
    }
    renditions {
        "@aac|subs" ""
        maps {
            class FragmentsMapSaver
            )" +
           (c.common_map ? "fragmap " + maps.string() : std::string()) + R"(
        }
    }
    aac {
        AACWriter#)" +
           aac_id + R"( {
            root )" +
           root.string() + R"(
            stream a0
            )" +
           (c.segment_length == 4 ? std::string() : length) + counter + R"(
        }
    }
    subs {
        vtt {
            class HlsSubSaver
            docroot )" +
           root.string() + "\n" + length + counter + R"(
            dont_overlap )" +
           (c.dont_overlap ? "true" : "false") + R"(
            quality {
                stream s0
                id )" +
           vtt_id + R"(
            }
        }
    }
}
)";
}

// One line of a fragments map.
struct MapLine {
    long long time_ms;
    long long duration_ms;
    fs::path path;
    long sequence;
};

// The lines of a map that name segments of one rendition, in order; each must have the
// map's form: time, duration, path, sequence number and an empty key URI.
std::vector<MapLine> map_lines(fs::path const& map, fs::path const& rendition_dir) {
    std::vector<MapLine> out;
    std::istringstream in(read_file(map));
    std::regex const form(R"((-?\d+) (\d+) (\S+) (\d+) )");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, form)) << line;
        if (m.empty() || !std::string(m[3]).starts_with(rendition_dir.string() + "/"))
            continue;
        out.push_back({std::stoll(m[1]), std::stoll(m[2]), std::string(m[3]), std::stol(m[4])});
    }
    return out;
}

// The segment names a media playlist lists, with their EXTINF texts.
std::vector<std::pair<std::string, std::string>> listed(fs::path const& playlist) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read_file(playlist));
    std::string extinf;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("#EXTINF:"))
            extinf = line.substr(8);
        else if (!line.empty() && line[0] != '#')
            out.emplace_back(line, extinf);
    }
    return out;
}

// Every file below dir whose name ends with suffix, links left aside.
std::set<fs::path> files_below(fs::path const& dir, std::string const& suffix) {
    std::set<fs::path> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (!e.is_symlink() && e.is_regular_file() && e.path().string().ends_with(suffix))
            out.insert(e.path());
    return out;
}

// A rendition's segments as its fragments map, its playlist and its folder show them:
// the map names every segment file in the folder once, in the playlist's order, with the
// time that names the file and its folders, the playlist's duration, the counter from
// start on, and the current link at the last one.
std::vector<MapLine> check_rendition_files(fs::path const& map, fs::path const& dir, std::string const& suffix,
                                           int start) {
    auto const lines = map_lines(map, dir);
    auto const playlist = listed(dir / "manifest.m3u8");
    EXPECT_FALSE(lines.empty()) << map;
    EXPECT_EQ(lines.size(), playlist.size()) << read_file(map) << read_file(dir / "manifest.m3u8");
    std::set<fs::path> named;
    for (size_t i = 0; i < lines.size() && i < playlist.size(); ++i) {
        auto const& l = lines[i];
        auto const& [name, extinf] = playlist[i];
        std::string const time = std::to_string(l.time_ms);
        EXPECT_EQ(time.size(), 13u);
        if (time.size() >= 8) {
            EXPECT_EQ(name,
                      time.substr(0, 4) + "/" + time.substr(4, 2) + "/" + time.substr(6, 2) + "/" + time + suffix);
        }
        EXPECT_EQ(l.path, dir / name);
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.1f,", l.duration_ms / 1000.0);
        EXPECT_EQ(extinf, shown) << name;
        EXPECT_EQ(l.sequence, start + static_cast<long>(i));
        named.insert(l.path);
    }
    EXPECT_EQ(files_below(dir, suffix), named);
    if (!lines.empty()) {
        EXPECT_EQ(fs::read_symlink(dir / ("current" + suffix)), lines.back().path);
    }
    return lines;
}

// The ID3 tag before the audio of a segment: its fixed part, and the 33-bit timestamp.
std::string const id3_head = std::string(
                                 "ID3\x04\x00\x00\x00\x00\x00\x3f"
                                 "PRIV\x00\x00\x00\x35\x00\x00",
                                 20) +
                             "com.apple.streaming.transportStreamTimestamp" + std::string(1, '\0');

int64_t id3_timestamp(std::string const& file) {
    int64_t ts = 0;
    for (size_t i = 65; i < 73; ++i)
        ts = ts << 8 | static_cast<unsigned char>(file[i]);
    return ts;
}

// Each AAC segment: the tag with the time of its first audio packet (the first that
// lies at or after the segment's start, within one AAC frame of it), then ADTS audio
// that ffmpeg decodes without a complaint for the segment's duration.
void check_audio(fs::path const& rendition_dir, std::vector<MapLine> const& segments) {
    constexpr int64_t frame_ticks = 1024 * 90000 / 48000;
    for (auto const& s : segments) {
        std::string const file = read_file(s.path);
        ASSERT_GT(file.size(), 80u) << s.path;
        EXPECT_EQ(file.substr(0, 65), id3_head) << s.path;
        EXPECT_EQ(static_cast<unsigned char>(file[73]), 0xffu) << "ADTS sync after the tag in " << s.path;
        int64_t const start_ticks = (s.time_ms - segments.front().time_ms) * 90;
        EXPECT_GE(id3_timestamp(file), start_ticks) << s.path;
        EXPECT_LE(id3_timestamp(file), start_ticks + frame_ticks + 90) << s.path;
        EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                            s.path.string() + "'"),
                  "aac,48000,1\n")
            << s.path;
        EXPECT_EQ(output_of("ffmpeg -v error -nostdin -i '" + s.path.string() + "' -f null -"), "") << s.path;
        int const frames =
            std::stoi(output_of("ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                                "-of csv=p=0 '" +
                                s.path.string() + "'"));
        EXPECT_NEAR(frames * 1024 / 48.0, s.duration_ms, 2 * 1024 / 48.0) << s.path;
    }
    // As a player reads the rendition's playlist, which stays live: up to the end of the
    // last segment.
    long long const listed_ms = segments.back().time_ms + segments.back().duration_ms - segments.front().time_ms;
    EXPECT_EQ(output_of("timeout 60 ffmpeg -v error -nostdin -live_start_index 0 -i '" +
                        (rendition_dir / "manifest.m3u8").string() + "' -t " +
                        std::to_string((listed_ms - 100) / 1000.0) + " -f null -; echo status $?"),
              "status 0\n");
}

// The cues a subtitle segment over [a, b) of the stream clock holds. Overlapping: every
// subtitle that starts in it or still runs at its start, whole. Without overlap: the
// part that lies in the segment, cut at the next subtitle's start.
std::vector<VttCue> expected_cues(long a, long b, bool dont_overlap) {
    std::vector<VttCue> out;
    for (size_t k = 0; k < subtitles.size(); ++k) {
        auto const& s = subtitles[k];
        if (!dont_overlap) {
            if (s.from < b && s.to >= a)
                out.push_back({vtt_time(s.from), vtt_time(s.to), s.text});
            continue;
        }
        long const next = k + 1 < subtitles.size() ? subtitles[k + 1].from : std::numeric_limits<long>::max();
        if (s.from >= b || s.to <= a || next <= a)
            continue;
        long const from = std::max(s.from, a);
        out.push_back({vtt_time(from), vtt_time(std::min({s.to, next, b})), s.text});
    }
    return out;
}

class RenditionsJob : public testing::TestWithParam<Case> {};

TEST_P(RenditionsJob, WritesPlayableAudioAndSubtitleRenditionsWithTheirMaps) {
    Case const& c = GetParam();
    TempDir dir;
    auto const input = make_subtitled_input(dir, c.input_seconds);
    auto const root = dir / "hls";
    auto const maps = dir / "maps";
    auto const cached = dir / "cached.info";
    Tessaline job(dir, job_config(c, input, root, maps, cached));
    ASSERT_EQ(job.wait(60s), 0) << job.err();

    fs::path const aac_dir = root / aac_id;
    fs::path const vtt_dir = root / vtt_id;
    auto const map_of = [&](fs::path const& d) { return (c.common_map ? maps : d) / "fragments.map"; };
    auto const audio = check_rendition_files(map_of(aac_dir), aac_dir, ".aac", c.counter);
    auto const text = check_rendition_files(map_of(vtt_dir), vtt_dir, ".vtt", c.counter);
    if (c.common_map) {
        EXPECT_FALSE(fs::exists(aac_dir / "fragments.map"));
        EXPECT_FALSE(fs::exists(vtt_dir / "fragments.map"));
    }
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(text.empty());

    // Both renditions cut at the same slices, at the given length or the first slice after.
    EXPECT_EQ(audio.size(), text.size());
    for (size_t i = 0; i < std::min(audio.size(), text.size()); ++i) {
        EXPECT_EQ(audio[i].time_ms, text[i].time_ms);
        EXPECT_EQ(audio[i].duration_ms, text[i].duration_ms);
    }
    // The last segment ends with the input: a little after the length when the input is
    // a whole number of segments, and shorter than the length when it is not.
    for (size_t i = 0; i + 1 < audio.size(); ++i)
        EXPECT_EQ(audio[i].duration_ms, c.segment_length * 1000) << i;
    long long const whole_ms = audio.back().time_ms + audio.back().duration_ms - audio.front().time_ms;
    EXPECT_GE(whole_ms, c.input_seconds * 1000LL);
    EXPECT_LT(whole_ms, c.input_seconds * 1000LL + 1000);
    if (c.input_seconds % c.segment_length != 0) {
        EXPECT_LT(audio.back().duration_ms, c.segment_length * 1000);
    }
    for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_EQ(audio[i].time_ms, audio[i - 1].time_ms + audio[i - 1].duration_ms);
    // The presentation has ended: every playlist says so, and the renditions' playlists
    // reach as far as the video's.
    auto const listed_ms = [](fs::path const& playlist) {
        double seconds = 0;
        for (auto const& [name, extinf] : listed(playlist))
            seconds += std::stod(extinf);
        return std::llround(seconds * 1000);
    };
    for (auto const& quality : {std::string("hd"), aac_id, vtt_id}) {
        std::string const playlist = read_file(root / quality / "manifest.m3u8");
        EXPECT_TRUE(playlist.ends_with("#EXT-X-ENDLIST\r\n")) << quality << ":\n" << playlist;
        EXPECT_EQ(listed_ms(root / quality / "manifest.m3u8"), listed_ms(root / "hd" / "manifest.m3u8")) << quality;
    }
    check_audio(aac_dir, audio);

    // The stream clock starts with the first segment, at the input's first key frame.
    // ffmpeg's WebVTT reader finds the same cues behind the timestamp map.
    std::string const timestamp_map = "X-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n";
    std::set<std::string> shown;
    for (auto const& s : text) {
        long const a = static_cast<long>(s.time_ms - text.front().time_ms);
        auto const cues = expected_cues(a, a + s.duration_ms, c.dont_overlap);
        for (auto const& cue : cues)
            shown.insert(cue.text);
        std::string const expected = tessaline_test::vtt_file(cues);
        EXPECT_EQ(read_file(s.path), expected) << s.path << " from " << a;
        EXPECT_EQ(output_of("ffmpeg -v error -nostdin -i '" + s.path.string() + "' -c copy -f webvtt -"),
                  std::string(expected).erase(expected.find(timestamp_map), timestamp_map.size()))
            << s.path;
    }
    // Every subtitle that starts within the input is shown, the last ones too.
    std::set<std::string> started;
    for (auto const& s : subtitles)
        if (s.from < c.input_seconds * 1000)
            started.insert(s.text);
    EXPECT_EQ(shown, started);

    if (c.counter) {
        boost::property_tree::ptree saved;
        boost::property_tree::read_info(cached.string(), saved);
        EXPECT_EQ(saved.get<long>("stream.aac.AACWriter#" + aac_id + ".segment_count"),
                  c.counter + static_cast<long>(audio.size()));
        EXPECT_EQ(saved.get<long>("stream.subs.vtt.segment_count"), c.counter + static_cast<long>(text.size()));
    }
}

// The file's streams into the transport-stream quality, rightly named, and into an AAC
// rendition, a WebVTT rendition and a live WebVTT writer whose stream names the file lacks.
std::string misnamed_config(fs::path const& input, fs::path const& root, fs::path const& live) {
    return R"(
stream {
    main {
        input {
            class SimpleDemuxer
            uri )" +
           input.string() + R"(
            streamname "{{type}}{{#}}"
        }
        "@sliced|live" ""
    }
    sliced {
        slices { class SyncGop }
        "@ts|aac|subs" ""
    }
    ts {
        segments {
            class HlsWriter
            segment_length 2
            quality {
                id hd
                video v0
                audio a0
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
    }
    aac {
        AACWriter#aud {
            root )" +
           root.string() + R"(
            stream a9
            segment_length 2
        }
    }
    subs {
        vtt {
            class HlsSubSaver
            docroot )" +
           root.string() + R"(
            segment_length 2
            quality {
                stream s9
                id en
            }
        }
    }
    live {
        cues {
            class VTTWriter
            uri )" +
           live.string() + R"(
            stream s7
        }
    }
}
)";
}

// Each rendition writer and the live WebVTT writer, given a stream name the input lacks,
// says so while the slices or packets come, at most once a second with a count, naming
// the streams there are, and never with the slice; at the end each names the stream that
// never came, and the job fails. They wrote nothing at all, silently, before.
TEST(RenditionWriters, AStreamNameTheInputLacksIsToldOnceASecondAndFailsTheJob) {
    TempDir dir;
    auto const input = make_subtitled_input(dir, 12);
    auto const root = dir / "hls";
    Tessaline job(dir, misnamed_config(input, root, dir / "live.vtt"));
    auto const status = job.wait(60s);
    ASSERT_TRUE(status) << job.err();
    EXPECT_EQ(*status, 1) << job.err();
    struct Told {
        std::string module;
        std::string missing;
        std::string where;
    };
    // A slice holds the subtitles only where they are.
    for (auto const& t :
         {Told{"AACWriter#aud", "a9", "the slice holds a0, "}, Told{"vtt", "s9", "streams that came: a0, s0, v0"},
          Told{"cues", "s7", "streams that came: a0, s0, v0"}}) {
        SCOPED_TRACE(t.module);
        std::string const told = t.module + ": WARNING! elementary stream not found: " + t.missing + " (" + t.where;
        std::vector<std::string> lines;
        std::istringstream in(job.err());
        for (std::string line; std::getline(in, line);)
            if (line.find(t.module + ": WARNING! elementary stream not found") != std::string::npos)
                lines.push_back(line);
        ASSERT_FALSE(lines.empty()) << job.err();
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(job.lifetime()).count();
        EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 2) << job.err();
        size_t counted = 0;
        for (auto const& line : lines) {
            EXPECT_NE(line.find("[WARNING]"), std::string::npos) << line;
            EXPECT_NE(line.find(told), std::string::npos) << line;
            EXPECT_TRUE(std::regex_search(line, std::regex("v0\\)( \\(\\d+ times in the last second\\))?$"))) << line;
            EXPECT_LT(line.size(), told.size() + 150) << line;
            counted += line.find(" times in the last second)") != std::string::npos;
        }
        EXPECT_GE(counted, 1u) << job.err();
        EXPECT_EQ(count(job.err(), "[ERROR] {" + t.module + "} Stream never arrived: " + t.missing +
                                       "; streams that came: a0, s0, v0"),
                  1u)
            << job.err();
    }
    EXPECT_NE(job.err().find("Job failed: output "), std::string::npos) << job.err();
    EXPECT_FALSE(fs::exists(root / "aud"));
    EXPECT_FALSE(fs::exists(root / "en"));
    // The quality whose streams came is written whole all the same.
    EXPECT_TRUE(read_file(root / "hd" / "fragments.map").find(".ts") != std::string::npos) << job.err();
}

INSTANTIATE_TEST_SUITE_P(Rendition, RenditionsJob,
                         testing::Values(Case{"TwoSecondsOverlappingOwnMaps", 2, false, false, 0, 12},
                                         Case{"FourSecondsByDefaultCutCommonMapCounted", 4, true, true, 7, 12},
                                         Case{"FourSecondsOverlappingEndingInAShorterSegment", 4, false, false, 0, 11},
                                         Case{"TwoSecondsCutEndingInAShorterSegment", 2, true, true, 3, 11}),
                         [](testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

}  // namespace
