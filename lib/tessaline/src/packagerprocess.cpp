// The outside packager as a child process started without a shell, its output read on a pipe.
#include "tessaline/packagerprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utility/except.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

bool is_executable_file(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

char const* search_path() {
    char const* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
}

// Looked up before the fork, as the child may only make async-signal-safe calls.
std::string find_program(std::string const& name) {
    if (name.find('/') != std::string::npos)
        return name;
    for (auto const& dir : ext::split(search_path(), ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
    }
    return name;
}

// The program as an operator finds it: its path, and why it cannot run when it cannot.
std::string program_tried(std::string const& name, std::string const& program) {
    if (program.find('/') == std::string::npos)
        return "no program " + name + " in PATH " + search_path();
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0)
        return program + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return program + ": not an executable file";
    return program;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_packager(char const* program, char* const* argv, pid_t parent, int out, bool join_stderr) {
    // The engine ignores SIGPIPE, whoever started it may have ignored others, and its threads
    // may block signals; exec keeps both, so the packager is started clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            ::sigaction(sig, &dfl, nullptr);
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::_exit(127);
    if (::dup2(out, STDOUT_FILENO) == -1 || (join_stderr && ::dup2(out, STDERR_FILENO) == -1))
        ::_exit(127);
    ::execv(program, argv);
    ::_exit(127);
}

}  // namespace

PackagerProcess::PackagerProcess(std::vector<std::string> const& argv, bool join_stderr) {
    if (argv.empty())
        throw utility::OSError(ENOENT, "no packager program");
    std::string const program = find_program(argv.front());
    _tried = program_tried(argv.front(), program);
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == -1)
        throw utility::OSError(errno, "pipe2");
    pid_t const parent = ::getpid();
    _pid = ::fork();
    if (_pid == 0)
        become_packager(program.c_str(), args.data(), parent, fds[1], join_stderr);
    int const fork_error = errno;
    ::close(fds[1]);
    if (_pid == -1) {
        ::close(fds[0]);
        throw utility::OSError(fork_error, "fork");
    }
    // Also here, so the group exists before any signal is sent to it; one of the two calls
    // may fail because the other came first.
    ::setpgid(_pid, _pid);
    _out = fds[0];
}

PackagerProcess::~PackagerProcess() {
    if (_out != -1)
        ::close(_out);
}

void PackagerProcess::drain(std::function<void(char const*, size_t)> const& sink) {
    char buf[4096];
    for (;;) {
        ssize_t const n = ::read(_out, buf, sizeof buf);
        if (n > 0)
            sink(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(_out);
    _out = -1;
}

int PackagerProcess::wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOWAIT) == -1)
        if (errno != EINTR)
            throw utility::OSError(errno, "waitid");
    std::lock_guard lock(_mx);
    _ended = true;
    _end.notify_all();
    int status = 0;
    while (::waitpid(_pid, &status, 0) == -1)
        if (errno != EINTR)
            throw utility::OSError(errno, "waitpid");
    return status;
}

bool PackagerProcess::ended_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(_mx);
    return _end.wait_until(lock, deadline, [this] { return _ended; });
}

void PackagerProcess::signal(int sig) {
    std::lock_guard lock(_mx);
    if (_ended)
        return;
    ::kill(-_pid, sig);
    _killed = _killed || sig == SIGKILL;
}

bool PackagerProcess::killed() {
    std::lock_guard lock(_mx);
    return _killed;
}

std::string describe_packager_end(int wait_status, std::string const& tried) {
    std::string const program = tried.empty() ? std::string() : " (" + tried + ")";
    if (WIFSIGNALED(wait_status))
        return "Widevine killed by signal " + std::to_string(WTERMSIG(wait_status)) + program;
    return "Widevine exited with status " + std::to_string(WEXITSTATUS(wait_status)) + program;
}

}  // namespace zq::korvalis::tessaline
