#pragma once

// Helpers of the whole-job tests of the codec modules: media made by the ffmpeg program,
// a job from a file input through some modules into a muxed file, and ffprobe.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "job_helpers.hpp"

namespace job_test::codec_jobs {

// What a program prints on standard output; it must succeed.
inline std::string output_of(TempDir const& dir, std::vector<std::string> const& argv) {
    static int count = 0;
    Child c(argv, dir.path(), "tool-" + std::to_string(++count));
    EXPECT_EQ(c.wait(tool_deadline), 0) << argv[0] << ": " << c.err();
    return c.out();
}

// Makes dir/name with the ffmpeg program from args (inputs, codecs, format).
inline void make_media(TempDir const& dir, std::string const& name, std::string const& args) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    std::istringstream in(args);
    for (std::string word; in >> word;)
        argv.push_back(word);
    argv.push_back((dir / name).string());
    output_of(dir, argv);
}

// ffprobe's entries of dir/name, one "key=value" a line.
inline std::string probe(TempDir const& dir, std::string const& name, std::string const& entries,
                         std::string const& format = "default=nw=1") {
    return output_of(dir, {"ffprobe", "-v", "error", "-show_entries", entries, "-of", format, (dir / name).string()});
}

inline double probe_duration(TempDir const& dir, std::string const& name) {
    return std::stod(probe(dir, name, "format=duration").substr(std::string("duration=").size()));
}

// A job that reads dir/input, runs it through modules (INFO text, in order) and muxes
// the stream named stream under pid into dir/output in format.
inline std::string media_job(TempDir const& dir, std::string const& input, std::string const& modules,
                             std::string const& output, std::string const& format, std::string const& stream,
                             std::string const& pid) {
    return "stream {\n main {\n  src { class SimpleDemuxer\n uri \"" + (dir / input).string() + "\" }\n" + modules +
           "\n  mux { class AVMuxer\n uri \"" + (dir / output).string() + "\"\n format " + format + "\n streams { " +
           stream + " " + pid + " } }\n }\n}\n";
}

// Runs the job until the muxer has written all its streams, then stops it; the job's log.
inline std::string run_to_end(TempDir const& dir, std::string const& config, std::vector<std::string> options = {},
                              Clock::duration within = deadline) {
    Tessaline job(dir, config, std::move(options));
    EXPECT_TRUE(job.logged("All streams ended", within)) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    return job.err();
}

// Lines of the job's log that a Logger tagged tag wrote, without their prefix.
inline std::vector<std::string> tapped(std::string const& log, std::string const& tag = "tap") {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (auto const at = line.find(tag + ":"); at != std::string::npos)
            out.push_back(line.substr(at + tag.size() + 1));
    return out;
}

}  // namespace job_test::codec_jobs
