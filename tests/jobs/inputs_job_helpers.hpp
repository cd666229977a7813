#pragma once

// Helpers of the whole-job tests of the input modules: media made by the ffmpeg
// program, what ffprobe reads back from muxed output, what capview prints of a media
// dump, and the messages a "seen" Logger module printed into the job's log; the
// message texts of the last two have the same form.

#include <cstdint>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_helpers.hpp"

namespace job_test {

// Runs the ffmpeg program on args in dir; true when it succeeded.
inline bool ffmpeg(TempDir const& dir, std::string const& args) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    std::istringstream words(args);
    for (std::string w; words >> w;)
        argv.push_back(w);
    Child run(argv, dir.path(), "ffmpeg");
    bool const made = run.wait(tool_deadline) == 0;
    if (!made)
        std::cerr << "ffmpeg " << args << ": " << run.err() << std::flush;
    return made;
}

// Seconds of 25 fps test video and sine audio, H.264 and AAC in MPEG-TS.
inline std::string av_file(TempDir const& dir, int seconds, std::string const& name = "av.ts") {
    std::string const out = (dir / name).string();
    EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t " +
                                std::to_string(seconds) + " -c:v libx264 -g 25 -bf 0 -c:a aac -f mpegts " + out));
    return out;
}

// Two programs of a video and an audio stream each.
inline std::string two_programs_file(TempDir const& dir) {
    std::string const out = (dir / "programs.ts").string();
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine -t 1 -map 0:v -map 1:a "
                       "-map 0:v -map 1:a -c:v libx264 -c:a aac -program program_num=1:st=0:st=1 "
                       "-program program_num=2:st=2:st=3 -f mpegts " +
                           out));
    return out;
}

// The packets ffprobe counts in the file's first stream of one type ("v" or "a").
inline int probe_packets(TempDir const& dir, std::string const& file, char const* type) {
    Child probe({"ffprobe", "-v", "error", "-select_streams", type, "-count_packets", "-show_entries",
                 "stream=nb_read_packets", "-of", "csv=p=0", file},
                dir.path(), "ffprobe");
    probe.wait();
    // A stream of a program is listed again under its program.
    int n = -1;
    std::istringstream(probe.out()) >> n;
    return n;
}

// The presentation timestamps ffprobe reads from the file's first stream of one type.
inline std::vector<int64_t> probe_pts(TempDir const& dir, std::string const& file, char const* type) {
    Child probe({"ffprobe", "-v", "error", "-select_streams", std::string(type) + ":0", "-show_entries", "packet=pts",
                 "-of", "csv=p=0", file},
                dir.path(), "ffprobe");
    probe.wait();
    // One line a packet, "<pts>," with a blank line after some.
    std::vector<int64_t> out;
    std::istringstream in(probe.out());
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(std::stoll(line));
    return out;
}

// One entry of every picture of the file's video: what ffprobe shows of it.
inline std::vector<std::string> probe_frames(TempDir const& dir, fs::path const& file, std::string const& entries) {
    Child probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=" + entries, "-of",
                 "csv=p=0", file.string()},
                dir.path(), "ffprobe-frames");
    probe.wait();
    std::vector<std::string> out;
    std::istringstream in(probe.out());
    // Each line ends with the separator.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line.substr(0, line.find_last_not_of(',') + 1));
    return out;
}

// The text of every message the Logger module tagged "seen" logged, in order: run the
// job with "--log pblog=DEBUG".
inline std::vector<std::string> seen(std::string const& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find(" seen:"); at != std::string::npos)
            out.push_back(line.substr(at + 6));
    return out;
}

// What capview prints of a media dump, one message a line.
inline std::vector<std::string> capview(TempDir const& dir, fs::path const& dump) {
    Child run({TESSALINE_BIN_DIR "/capview", "--in", dump.string()}, dir.path(), "capview");
    EXPECT_EQ(run.wait(), 0);
    std::vector<std::string> out;
    std::istringstream in(run.out());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline size_t count_starting(std::vector<std::string> const& msgs, std::string const& prefix) {
    size_t n = 0;
    for (auto const& m : msgs)
        n += m.starts_with(prefix);
    return n;
}

// The decoding timestamps of the packets of one stream, in order.
inline std::vector<int64_t> dts_of(std::vector<std::string> const& msgs, std::string const& stream) {
    static std::regex const packet(R"(^packet\(dts=(-?\d+)\[)");
    std::vector<int64_t> out;
    std::smatch m;
    for (auto const& msg : msgs)
        if (msg.find("name=\"" + stream + "\"") != std::string::npos && std::regex_search(msg, m, packet))
            out.push_back(std::stoll(m[1]));
    return out;
}

// The names of the described streams, in order.
inline std::vector<std::string> stream_names(std::vector<std::string> const& msgs) {
    static std::regex const stream(R"(^stream\(\w name="([^"]*)\")");
    std::vector<std::string> out;
    std::smatch m;
    for (auto const& msg : msgs)
        if (std::regex_search(msg, m, stream))
            out.push_back(m[1]);
    return out;
}

// A job configuration: the source module "in", the watching Logger, then the modules of
// tail.
inline std::string watched(std::string const& source, std::string const& tail = "") {
    return "stream {\n    main {\n        in {\n" + source +
           "\n        }\n        L {\n            class Logger\n"
           "            tag seen\n        }\n" +
           tail + "\n    }\n}\n";
}

// Modules that record what reaches them as a media dump in the file.
inline std::string dumped_to(fs::path const& file) {
    return "PbWriter\nFileWriter { filename \"" + file.string() + "\" }";
}

inline std::vector<std::string> const watch_options{"--log", "pblog=DEBUG"};

}  // namespace job_test
