#pragma once

// Helpers of the tests that run the examples users copy: an example's text with only
// what a test must change replaced, and what real clients (ffprobe, ffmpeg) read of
// the media a job makes, stream by stream, picture plane by plane and sound channel by
// sound channel.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"
#include "job_helpers.hpp"
#include "media_playlist.hpp"

namespace examples_test {

using namespace job_test;

inline fs::path const examples_dir = TESSALINE_SOURCE_DIR "/examples";

// One change a test makes to an example: what the pattern matches becomes the replacement.
struct Change {
    std::string pattern;
    std::string replacement;
};

// The example as it stands with the changes made. A pattern that matches nothing fails
// the test: the example no longer says what the test relies on.
inline std::string changed_example(std::string const& name, std::vector<Change> const& changes) {
    std::string text = read_file(examples_dir / name);
    EXPECT_FALSE(text.empty()) << name;
    for (auto const& c : changes) {
        std::regex const pattern(c.pattern);
        EXPECT_TRUE(std::regex_search(text, pattern)) << name << " holds no " << c.pattern;
        text = std::regex_replace(text, pattern, c.replacement);
    }
    return text;
}

// The shipped live example with its keys as they stand, on the test's port and folder,
// its ladder made small: for tests whose point is the damage, not the pictures.
inline std::string small_live_example(int port, std::filesystem::path const& root) {
    return changed_example("live-udp-hls.info",
                           {{R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
                            {R"(docroot hls\b)", "docroot " + root.string()},
                            {R"(width 1280)", "width 320"},
                            {R"(height 720)", "height 180"},
                            {R"(width 640)", "width 160"},
                            {R"(height 360)", "height 90"},
                            {R"(preset veryfast)", "preset ultrafast"}});
}

// A program's run to its end (within the tool deadline): its status, output and errors.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline ToolRun run_tool(TempDir const& dir, std::vector<std::string> argv) {
    static int count = 0;
    Child tool(std::move(argv), dir.path(), "tool-" + std::to_string(++count));
    ToolRun r;
    r.status = tool.wait(tool_deadline).value_or(-1);
    r.out = tool.out();
    r.err = tool.err();
    return r;
}

// The lines of a text, without line ends (LF or CR LF) and without empty lines.
inline std::vector<std::string> text_lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// What ffmpeg reading a file, a playlist or a URL to its end (or for "-t" seconds, in
// the options before the output) reports at its error level, and its status.
inline ToolRun read_through(TempDir const& dir, std::string const& input,
                            std::vector<std::string> const& in_options = {},
                            std::vector<std::string> const& out_options = {"-map", "0"}) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), in_options.begin(), in_options.end());
    argv.insert(argv.end(), {"-i", input});
    argv.insert(argv.end(), out_options.begin(), out_options.end());
    argv.insert(argv.end(), {"-f", "null", "-"});
    return run_tool(dir, argv);
}

// The streams ffprobe finds in a file, "codec" or "codec WIDTHxHEIGHT" for video, in
// order; the streams a program lists again are left out.
inline std::vector<std::string> streams_of(TempDir const& dir, std::string const& input,
                                           std::vector<std::string> const& options = {}) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-show_entries", "stream=index,codec_name,width,height", "-of", "csv", input});
    std::map<int, std::string> by_index;
    for (auto const& line : text_lines(run_tool(dir, argv).out)) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(stream,(\d+),(\w+)(?:,(\d+),(\d+))?)")))
            by_index[std::stoi(m[1])] = m[2].str() + (m[3].matched ? " " + m[3].str() + "x" + m[4].str() : "");
    }
    std::vector<std::string> out;
    for (auto const& [index, stream] : by_index)
        out.push_back(stream);
    return out;
}

// The MD5 of every packet of the first stream of a type ("v", "a") of a file, in order;
// from time 0 on leaves out the packets before it (an AAC encoder's priming frame, which
// a file played in a loop plays once: the next play starts where the last one ended).
inline std::vector<std::string> packet_hashes(TempDir const& dir, fs::path const& file, std::string const& type,
                                              bool from_time_zero = false) {
    auto const r = run_tool(dir, {"ffprobe", "-v", "error", "-select_streams", type + ":0", "-show_data_hash", "md5",
                                  "-show_entries", "packet=pts,data_hash", "-of", "csv=p=0", file.string()});
    std::vector<std::string> out;
    // ffprobe may break a packet's line before its hash, when it has side data.
    std::regex const packet(R"((-?\d+),\n?,?(MD5:\w+))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), packet); it != std::sregex_iterator(); ++it)
        if (!from_time_zero || std::stoll((*it)[1]) >= 0)
            out.push_back((*it)[2]);
    return out;
}

// Whether the packets run on as the source's do when it plays in a loop: each one the
// packet after the one before, from anywhere in the source, wrapping at its end.
inline bool runs_on_in_a_loop(std::vector<std::string> const& got, std::vector<std::string> const& source) {
    if (got.empty() || source.empty())
        return false;
    for (size_t start = 0; start < source.size(); ++start) {
        if (source[start] != got[0])
            continue;
        bool follows = true;
        for (size_t i = 1; i < got.size() && follows; ++i)
            follows = got[i] == source[(start + i) % source.size()];
        if (follows)
            return true;
    }
    return false;
}

// The PSNR in dB of the Y, U and V planes of the pictures of a stream against those of a
// reference (scaled to its size), the stream from its first picture on and the reference
// from its picture from_picture (counted from 0, in presentation order), on average and
// for the worst picture ("min"), and how many pairs were compared (up to the end of the
// shorter side).
struct PictureMatch {
    std::map<std::string, double> planes;
    double worst = 0;
    int pictures = 0;
};

inline PictureMatch pictures_against(TempDir const& dir, std::string const& input, std::string const& map,
                                     fs::path const& reference, int width, int height, int from_picture = 0) {
    auto const r =
        run_tool(dir, {"ffmpeg", "-hide_banner", "-nostdin", "-i", input, "-i", reference.string(), "-lavfi",
                       "[" + map + "]setpts=PTS-STARTPTS,scale=" + std::to_string(width) + ":" +
                           std::to_string(height) + "[got];[1:v:0]trim=start_frame=" + std::to_string(from_picture) +
                           ",setpts=PTS-STARTPTS[ref];[got][ref]psnr=shortest=1",
                       "-f", "null", "-"});
    PictureMatch m;
    std::smatch found;
    if (std::regex_search(
            r.err, found,
            std::regex(R"(PSNR y:([\d.]+|inf) u:([\d.]+|inf) v:([\d.]+|inf) average:\S+ min:([\d.]+|inf))"))) {
        auto const db = [](std::string const& s) { return s == "inf" ? 1000.0 : std::stod(s); };
        m.planes = {{"y", db(found[1])}, {"u", db(found[2])}, {"v", db(found[3])}};
        m.worst = db(found[4]);
    }
    std::regex const frame(R"(frame=\s*(\d+))");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), frame); it != std::sregex_iterator(); ++it)
        m.pictures = std::stoi((*it)[1]);
    return m;
}

// Per channel of the first sound a map selects, the zero crossings a sample from its
// second second on: twice its frequency over the sample rate, for a tone.
inline std::vector<double> channel_crossings(TempDir const& dir, std::string const& input, std::string const& map,
                                             std::vector<std::string> const& in_options = {}) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-v", "info"};
    argv.insert(argv.end(), in_options.begin(), in_options.end());
    argv.insert(argv.end(), {"-i", input, "-map", map, "-af",
                             "atrim=start=1,astats=measure_perchannel=Zero_crossings_rate:measure_overall=none", "-f",
                             "null", "-"});
    auto const r = run_tool(dir, argv);
    std::vector<double> out;
    std::regex const rate(R"(Zero crossings rate: ([\d.]+))");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), rate); it != std::sregex_iterator(); ++it)
        out.push_back(std::stod((*it)[1]));
    return out;
}

// The zero crossings a sample of a tone.
constexpr double crossings_of(double hz, double sample_rate) {
    return 2 * hz / sample_rate;
}

// The film's sound (make_film) in the input, channel by channel: its left tone (440 Hz)
// and its right tone (1000 Hz) at the sample rate, within 5 %.
inline void expect_film_tones(TempDir const& dir, std::string const& input, double sample_rate = 48000) {
    auto const sound = channel_crossings(dir, input, "0:a:0");
    ASSERT_EQ(sound.size(), 2u);
    for (auto const& [channel, hz] : {std::pair{0, 440.0}, std::pair{1, 1000.0}}) {
        double const want = crossings_of(hz, sample_rate);
        EXPECT_NEAR(sound[static_cast<size_t>(channel)], want, want * 0.05) << "channel " << channel;
    }
}

// The sender the examples name, sending a file at the pace of its timestamps, unchanged,
// as MPEG-TS to a UDP port of 127.0.0.1: its first video and sound stream, or with
// every_stream all of them ("-map 0", which keeps a cue PID).
inline Child udp_feed(TempDir const& dir, fs::path const& file, int port, bool every_stream = false) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", file.string()};
    if (every_stream)
        argv.insert(argv.end(), {"-map", "0"});
    argv.insert(argv.end(), {"-c", "copy", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port)});
    return Child(argv, dir.path(), "feed");
}

// Every segment file below a quality's folder (names of thirteen digits), relative to it.
inline std::set<std::string> segment_files(fs::path const& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto const& e : fs::recursive_directory_iterator(dir, ec))
        if (!e.is_symlink() && e.is_regular_file() &&
            std::regex_match(e.path().filename().string(), std::regex(R"(\d{13}\.(ts|aac|vtt))")))
            out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// H.264 (a key frame every gop pictures, 25 a second) with a moving picture, and AAC
// whose left channel is a 440 Hz and right channel a 1000 Hz tone, in the container the
// name's extension says.
inline fs::path make_film(TempDir const& dir, std::string const& name, int seconds, int width, int height, int gop,
                          std::string const& video_options = "") {
    auto const file = dir / name;
    EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                ":rate=25 -filter_complex sine=frequency=440:sample_rate=44100[l];"
                                "sine=frequency=1000:sample_rate=44100[r];[l][r]join=inputs=2:channel_layout=stereo[a]"
                                " -map 0:v -map [a] -t " +
                                std::to_string(seconds) + " -c:v libx264 -g " + std::to_string(gop) +
                                " -sc_threshold 0 " + video_options + " -c:a aac " + file.string()));
    return file;
}

// The file example publishing film into vod, its qualities made small and fast (320x180
// and 160x90, the ultrafast preset).
inline std::string small_file_example(fs::path const& film, fs::path const& vod) {
    return changed_example("file-hls.info", {{R"(\buri film\.mp4\b)", "uri " + film.string()},
                                             {R"(\bdocroot vod\b)", "docroot " + vod.string()},
                                             {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                             {R"(\bwidth 640\s+height 360\b)", "width 160\n height 90"},
                                             {R"(\bpreset veryfast\b)", "preset ultrafast"}});
}

// The mean luma of each picture of the first video of a file, in order.
inline std::vector<double> lumas(TempDir const& dir, fs::path const& file) {
    auto const r =
        run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf",
                       "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    std::vector<double> out;
    for (auto const& line : text_lines(r.out))
        if (auto at = line.find("YAVG="); at != std::string::npos)
            out.push_back(std::stod(line.substr(at + 5)));
    return out;
}

// What ffmpeg's signalstats measures of each picture of a file or playlist, in order, by
// name ("YAVG", "UAVG", "VAVG", "YMAX", ...), and its time ("pts_time"), after a filter (a crop, to look at a part of
// the picture).
inline std::vector<std::map<std::string, double>> picture_stats(TempDir const& dir, std::string const& input,
                                                                std::string const& filter) {
    // The times as the input gives them, not moved to start at 0.
    auto const r = run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-copyts", "-i", input, "-map", "0:v:0", "-vf",
                                  filter + ",signalstats,metadata=mode=print:file=-", "-f", "null", "-"});
    std::vector<std::map<std::string, double>> out;
    std::regex const value(R"(lavfi\.signalstats\.(\w+)=(-?[\d.]+))");
    for (auto const& line : text_lines(r.out)) {
        std::smatch m;
        if (line.starts_with("frame:")) {
            out.emplace_back();
            if (std::regex_search(line, m, std::regex(R"(pts_time:(-?[\d.]+))")))
                out.back()["pts_time"] = std::stod(m[1]);
        }
        if (!out.empty() && std::regex_match(line, m, value))
            out.back()[m[1]] = std::stod(m[2]);
    }
    return out;
}

}  // namespace examples_test
