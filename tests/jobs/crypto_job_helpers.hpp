#pragma once

// Helpers of the job tests of encrypted HLS and of the segment table: the input file
// and the output of the tools that check what a job wrote.

#include <string>
#include <vector>

#include "job_helpers.hpp"

namespace job_test {

// What a program prints on its standard output (and error, with both).
inline std::string tool_output(TempDir const& dir, std::vector<std::string> argv, bool with_errors = false) {
    static int count = 0;
    Child tool(std::move(argv), dir.path(), "tool-" + std::to_string(++count));
    tool.wait();
    return tool.out() + (with_errors ? tool.err() : "");
}

// seconds of H.264 with a key frame every second, and AAC, as a transport stream.
inline fs::path make_input(TempDir const& dir, int seconds) {
    auto const input = dir / "in.ts";
    tool_output(dir, {"ffmpeg",      "-v",
                      "error",       "-nostdin",
                      "-f",          "lavfi",
                      "-i",          "testsrc2=size=320x240:rate=25",
                      "-f",          "lavfi",
                      "-i",          "sine=sample_rate=48000",
                      "-t",          std::to_string(seconds),
                      "-c:v",        "libx264",
                      "-preset",     "ultrafast",
                      "-g",          "25",
                      "-c:a",        "aac",
                      "-f",          "mpegts",
                      input.string()});
    return input;
}

}  // namespace job_test
