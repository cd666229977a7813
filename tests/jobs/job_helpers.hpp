#pragma once

// Helpers of the whole-job tests: run the tessaline program on an inline configuration
// in a temporary folder, wait for conditions with deadlines, and talk to its graph
// monitor with curl.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../tessaline/reservedport.hpp"
#include "../tessaline/scratchdir.hpp"

extern char** environ;

namespace job_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto deadline = 30s;
// A tool that ends on its own (ffmpeg making or reading media) may take minutes on a
// loaded machine; the bound only keeps a hung tool from holding the test.
constexpr auto tool_deadline = 300s;

// True in the checked build, whose address checks make the engine several times slower
// and hold freed memory back for a while.
#ifdef TESSALINE_SANITIZED
constexpr bool checked_build = true;
#else
constexpr bool checked_build = false;
#endif

// A bound on a job's memory, widened in the checked build.
constexpr long memory_bound_kib(long kib) {
    return checked_build ? kib * 2 : kib;
}

// A bound on the time a job takes for real-time work, widened in the checked build.
constexpr Clock::duration time_bound(Clock::duration d) {
    return checked_build ? d * 2 : d;
}

// The wall clock since the epoch in the unit asked: the clock of the engine's cue times.
template <class Unit = std::chrono::milliseconds>
int64_t wall_clock() {
    return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls until pred holds; false when the time runs out first.
template <class Pred>
bool wait_for(Pred pred, Clock::duration within = deadline) {
    auto const until = Clock::now() + within;
    while (!pred()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A job of the engine's own filters: two loggers around a stream filter. Nothing flows
// until the job-wide stop passes every module.
inline constexpr char logger_job[] = R"(
stream {
    main {
        L1 { class Logger }
        FilterStream#video
        L2 { class Logger }
    }
}
)";

// How often piece occurs in text.
inline size_t count(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// A job whose modules all stand in their place, as a shipped example running as its
// comments say: its log holds no line telling a module that it is misplaced, and no
// SCTE-35 error for data that is no SCTE-35.
inline void expect_every_module_in_place(std::string const& log) {
    EXPECT_EQ(count(log, "[placement]"), 0u) << log;
    EXPECT_EQ(count(log, "it is a sink"), 0u) << log;
    EXPECT_EQ(count(log, "SCTE-35 error"), 0u) << log;
}

// What a shell command prints on its standard output and error.
inline std::string output_of(std::string const& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The lines of the log that hold both texts.
inline size_t count_lines(std::string const& log, std::string const& one, std::string const& other) {
    size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        n += line.find(one) != std::string::npos && line.find(other) != std::string::npos;
    return n;
}

// The lines of a log that hold piece.
inline std::vector<std::string> lines_with(std::string const& log, std::string const& piece) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(piece) != std::string::npos)
            out.push_back(line);
    return out;
}

// The last n lines of text.
inline std::string last_lines(std::string const& text, size_t n) {
    // Where the kept lines begin: behind the newline before the first of them.
    size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    for (size_t lines = 0; lines < n; ++lines) {
        if (end == 0 || (end = text.rfind('\n', end - 1)) == std::string::npos)
            return text;
    }
    return text.substr(end + 1);
}

// The last n lines that the engine itself wrote (not the FFmpeg libraries' own), for a
// failure's message: what the job did is in them, and in a damaged feed's log they are few
// among the libraries' complaints.
inline std::string engine_lines(std::string const& log, size_t n) {
    std::string own;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("] [ffmpeg] [") == std::string::npos)
            own += line + "\n";
    return last_lines(own, n);
}

inline std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

inline void write_file(fs::path const& p, std::string const& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// A size field of a running process's /proc status ("VmRSS", "VmHWM", ...), in KiB; 0
// once the process is gone.
inline long process_kib(pid_t pid, std::string const& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// The descriptors a running process holds open; 0 once it is gone.
inline std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    auto const fds = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : std::size_t(std::distance(fds, fs::directory_iterator()));
}

// A fresh folder under the system's temporary directory, removed with its content.
class TempDir {
public:
    fs::path const& path() const { return _path; }
    fs::path operator/(std::string const& name) const { return _path / name; }

    // Writes a file into the folder and returns its path.
    fs::path write(std::string const& name, std::string const& content) const {
        write_file(_path / name, content);
        return _path / name;
    }

private:
    tessaline_test::ScratchDir _dir{"tessaline-job"};
    fs::path const& _path = _dir.path;
};

// A child process whose standard output and error go to files; killed and reaped when
// the object goes, if it still runs.
class Child {
public:
    // argv[0] is looked up in PATH unless it holds a "/"; the output files are named
    // after tag inside dir; env ("NAME=value" each) is added to this process's environment.
    Child(std::vector<std::string> argv, fs::path const& dir, std::string const& tag, std::vector<std::string> env = {})
        : _tag(tag), _out(dir / (tag + ".out")), _err(dir / (tag + ".err")), _started(Clock::now()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, _err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = ::posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() {
        if (!_status) {
            ::kill(_pid, SIGKILL);
            int st = 0;
            ::waitpid(_pid, &st, 0);
        }
    }

    pid_t pid() const { return _pid; }
    void signal(int sig) const { ::kill(_pid, sig); }

    // The exit status (128 + the signal number for a killed process) once the process
    // has ended; nothing while it runs.
    std::optional<int> status() const {
        if (!_status) {
            int st = 0;
            rusage used{};
            if (::wait4(_pid, &st, WNOHANG, &used) == _pid) {
                _ended = Clock::now();
                _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                _usage = used;
            }
        }
        return _status;
    }

    // What the process used, once it has ended. The kernel carries the spawning process's
    // peak memory across exec into ru_maxrss: a peak measured here holds in a test process
    // that ran no memory-heavy test before (CTest runs each test in a process of its own).
    std::optional<rusage> usage() const { return _usage; }
    bool running() const { return !status(); }

    // Waits for the end of the process; nothing when it still runs at the deadline.
    std::optional<int> wait(Clock::duration within = deadline) {
        wait_for([&] { return !running(); }, within);
        return status();
    }

    // Polls until pred holds, as wait_for does, but only while the process runs: its end
    // ends the wait at once, with pred asked once more (what it waits for may come just
    // before the end). A wait ended so prints the status and the end of the standard
    // error: a test waiting on a job that crashed says so at once.
    template <class Pred>
    bool until(Pred pred, Clock::duration within = deadline) const {
        bool met = false;
        wait_for([&] { return (met = pred()) || !running(); }, within);
        if (!met && !running() && !(met = pred()))
            std::cerr << _tag << " ended with status " << *_status
                      << " while the test waited; the end of its standard error:\n"
                      << last_lines(err(), 40) << std::flush;
        return met;
    }

    // From the start to the observed end (or to now while it runs).
    Clock::duration lifetime() const { return (_status ? _ended : Clock::now()) - _started; }

    std::string out() const { return read_file(_out); }
    std::string err() const { return read_file(_err); }

private:
    std::string _tag;
    fs::path _out;
    fs::path _err;
    Clock::time_point _started;
    pid_t _pid = -1;
    // Known once the process has been reaped.
    mutable Clock::time_point _ended;
    mutable std::optional<int> _status;
    mutable std::optional<rusage> _usage;
};

inline std::string tessaline_path() {
    return TESSALINE_BIN_DIR "/tessaline";
}

// The tessaline program on a configuration written into dir as "job.info".
class Tessaline : public Child {
public:
    Tessaline(TempDir const& dir, std::string const& config, std::vector<std::string> options = {},
              std::string const& tag = "tessaline", std::vector<std::string> env = {})
        : Child(command(dir.write(tag + ".info", config), std::move(options)), dir.path(), tag, std::move(env)) {}

    // Waits until the program's standard error holds text, while the program runs.
    bool logged(std::string const& text, Clock::duration within = deadline) {
        return until([&] { return err().find(text) != std::string::npos; }, within);
    }

private:
    static std::vector<std::string> command(fs::path const& config, std::vector<std::string> options) {
        std::vector<std::string> argv{tessaline_path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(config.string());
        return argv;
    }
};

// A TCP port of 127.0.0.1 for a server the test starts: no one else takes it while the
// test process lives, and a job stopped and started again finds it free.
inline int unused_port() {
    return tessaline_test::reserved_port();
}

// One HTTP exchange made by curl.
struct Answer {
    int curl_status = -1;  // curl's exit status: 0 answered, 28 timed out, ...
    int status = 0;        // HTTP status, 0 without an answer
    std::string headers;   // the status line and headers as received
    std::string body;

    // The value of a header (name compared exactly), or nothing.
    std::optional<std::string> header(std::string const& name) const {
        std::istringstream in(headers);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.starts_with(name + ": "))
                return line.substr(name.size() + 2);
        }
        return std::nullopt;
    }
};

// Runs curl on url and waits for it; extra arguments go before the url (-X POST,
// -m 2, ...). Every exchange gets its own output files in dir.
inline Answer fetch(TempDir const& dir, std::string const& url, std::vector<std::string> const& extra = {}) {
    static int count = 0;
    std::string const tag = "curl-" + std::to_string(++count);
    auto const headers = dir / (tag + ".headers");
    std::vector<std::string> argv{"curl", "-s", "-D", headers.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Child curl(argv, dir.path(), tag);
    Answer a;
    a.curl_status = curl.wait().value_or(-1);
    a.headers = read_file(headers);
    a.body = curl.out();
    std::istringstream first(a.headers);
    std::string proto;
    first >> proto >> a.status;
    return a;
}

// curl reading an endless answer (a monitor stream) while the test goes on: the status
// line and headers into one file, the body into another.
class Viewer : public Child {
public:
    Viewer(TempDir const& dir, std::string const& url, std::vector<std::string> const& extra = {})
        : Viewer(dir, url, extra, "viewer-" + std::to_string(++_count)) {}

    // The status line and headers, once they are complete.
    std::optional<std::string> headers() const {
        std::string h = read_file(_headers);
        if (h.find("\r\n\r\n") == std::string::npos)
            return std::nullopt;
        return h;
    }
    // Waits until the headers are complete, while curl runs.
    bool answered(Clock::duration within = deadline) const {
        return until([&] { return headers().has_value(); }, within);
    }
    // The body so far.
    std::string body() const { return out(); }
    // Waits until the body holds text, while curl runs.
    bool received(std::string const& text, Clock::duration within = deadline) const {
        return until([&] { return body().find(text) != std::string::npos; }, within);
    }

private:
    Viewer(TempDir const& dir, std::string const& url, std::vector<std::string> const& extra, std::string const& tag)
        : Child(command(url, extra, dir / (tag + ".headers")), dir.path(), tag), _headers(dir / (tag + ".headers")) {}

    static std::vector<std::string> command(std::string const& url, std::vector<std::string> const& extra,
                                            fs::path const& headers) {
        std::vector<std::string> argv{"curl", "-s", "-N", "-D", headers.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return argv;
    }

    fs::path _headers;
    static inline int _count = 0;
};

// What ffmpeg decodes of an input (all its streams, or the first seconds): the frames of
// each stream by its index, what it said, and its exit status (-1 when it did not end in
// the time given).
struct Decoded {
    size_t of(int stream) const {
        auto const it = frames.find(stream);
        return it == frames.end() ? 0 : it->second;
    }

    std::map<int, size_t> frames;
    std::string errors;
    int status = -1;
};

inline Decoded decode(TempDir const& dir, std::string const& input, std::string const& seconds = "",
                      Clock::duration within = tool_deadline) {
    static int count = 0;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-i", input, "-map", "0"};
    if (!seconds.empty())
        argv.insert(argv.end(), {"-t", seconds});
    argv.insert(argv.end(), {"-f", "framecrc", "-"});
    Child ffmpeg(argv, dir.path(), "decode-" + std::to_string(++count));
    Decoded d;
    d.status = ffmpeg.wait(within).value_or(-1);
    d.errors = ffmpeg.err();
    std::istringstream lines(ffmpeg.out());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            ++d.frames[std::stoi(line)];
    return d;
}

// The hashes of the pictures of an input's first video stream (the first ones only, when
// a count is given), in order: ffmpeg's framemd5, each over every plane of the decoded
// picture.
inline std::vector<std::string> picture_hashes(TempDir const& dir, std::string const& input,
                                               std::optional<size_t> pictures = std::nullopt) {
    static int count = 0;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-i", input, "-map", "0:v:0"};
    if (pictures)
        argv.insert(argv.end(), {"-frames:v", std::to_string(*pictures)});
    argv.insert(argv.end(), {"-f", "framemd5", "-"});
    Child ffmpeg(argv, dir.path(), "hashes-" + std::to_string(++count));
    ffmpeg.wait(tool_deadline);
    std::vector<std::string> hashes;
    std::istringstream lines(ffmpeg.out());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// A job with its graph monitor on 127.0.0.1, answering once the constructor returns.
// A port taken by someone else between choosing and binding is chosen anew.
class MonitoredJob {
public:
    MonitoredJob(TempDir const& dir, std::string const& config, std::vector<std::string> options = {},
                 std::vector<std::string> const& env = {})
        : _dir(dir) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            _port = unused_port();
            std::vector<std::string> argv{"--monitor", "127.0.0.1:" + std::to_string(_port)};
            argv.insert(argv.end(), options.begin(), options.end());
            _job.emplace(dir, config, argv, "job-" + std::to_string(attempt), env);
            if (wait_for([&] { return !_job->running() || job_test::fetch(_dir, url("")).status != 0; }) &&
                _job->running())
                return;
            if (_job->err().find("Address already in use") == std::string::npos)
                throw std::runtime_error("the job did not start its monitor: " + _job->err());
        }
        throw std::runtime_error("no port for the monitor");
    }

    Tessaline& job() { return *_job; }
    int port() const { return _port; }
    std::string url(std::string const& path_and_query) const {
        return "http://127.0.0.1:" + std::to_string(_port) + "/" + path_and_query;
    }
    Answer fetch(std::string const& path_and_query, std::vector<std::string> const& extra = {}) const {
        return job_test::fetch(_dir, url(path_and_query), extra);
    }

private:
    TempDir const& _dir;
    int _port = 0;
    std::optional<Tessaline> _job;
};

}  // namespace job_test
