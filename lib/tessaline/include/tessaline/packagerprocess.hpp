// The outside packager as a child process started without a shell, its output read on a pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "utility/childreaper.hpp"

namespace zq::korvalis::tessaline {

// The outside packager as a child process, started from an argument vector (never through
// a shell) with its standard output, and its standard error when asked, on a pipe. One
// thread starts it, reads it and waits for it; the event loop leaves its status to that
// thread. The child gets SIGTERM when that thread ends, so it never outlives the engine.
class PackagerProcess {
public:
    // A program name without "/" is looked up in PATH. Failing to make the pipe or the
    // process throws utility::OSError; a program that cannot be run exits with status 127.
    PackagerProcess(std::vector<std::string> const& argv, bool join_stderr);
    ~PackagerProcess();
    PackagerProcess(PackagerProcess const&) = delete;
    PackagerProcess& operator=(PackagerProcess const&) = delete;

    // Hands everything the child writes to sink, piece by piece, until the pipe's end.
    void drain(std::function<void(char const*, size_t)> const& sink);
    // Waits for the child's end and returns its wait status.
    int wait();

private:
    // Made first, before the child exists, so no reaper takes its status.
    utility::ChildReaper::Keep _keep;
    int _out = -1;
    pid_t _pid = -1;
};

// "Widevine exited with status " and the exit code, or "Widevine killed by signal " and
// the signal number, for a wait status.
std::string describe_packager_end(int wait_status);

}  // namespace zq::korvalis::tessaline
