// The outside packager as a child process started without a shell, its output read on a pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utility/childreaper.hpp"

namespace zq::korvalis::tessaline {

// The outside packager as a child process, started from an argument vector (never through
// a shell) with its standard output, and its standard error when asked, on a pipe. One
// thread starts it and one (the same or another) reads it and waits for it; the event
// loop leaves its status to them. The child gets SIGTERM when its starting thread ends,
// so it never outlives the engine. It leads a process group of its own, so that a signal
// reaches whatever it runs as well (a script's own programs).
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
    // Waits until wait has seen the end, at most until the deadline; true when it has.
    bool ended_by(std::chrono::steady_clock::time_point deadline);
    // Sends sig to the child's process group, unless wait has seen the child's end.
    // Any thread may call it.
    void signal(int sig);
    // Whether a SIGKILL was sent before the end that wait saw.
    bool killed();
    // The program's path, with why it cannot run when it cannot (not found in PATH,
    // missing, not executable), for the line that tells its end.
    std::string const& tried() const { return _tried; }

private:
    // Made first, before the child exists, so no reaper takes its status.
    utility::ChildReaper::Keep _keep;
    std::string _tried;
    int _out = -1;
    pid_t _pid = -1;
    // _ended is set once the child's end is seen and before its status is taken, so no
    // signal goes to a process id that the system may hand out again.
    std::mutex _mx;
    std::condition_variable _end;
    bool _ended = false;
    bool _killed = false;
};

// "Widevine exited with status " and the exit code, or "Widevine killed by signal " and
// the signal number, for a wait status; then, when given, the program tried in brackets.
std::string describe_packager_end(int wait_status, std::string const& tried = "");

}  // namespace zq::korvalis::tessaline
