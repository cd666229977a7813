// The stop-signal handler and the pipe that carries it to the event loop.
#include "signalstop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/make_shared.hpp>

#include "utility/except.hpp"

namespace tessaline_program {

namespace {

std::atomic<int> pipe_in{-1};

extern "C" void on_stop_signal(int) {
    int const saved = errno;
    char const byte = 1;
    // A full pipe already holds a pending stop; nothing is lost by failing here.
    [[maybe_unused]] auto n = ::write(pipe_in.load(), &byte, 1);
    errno = saved;
}

}  // namespace

void SignalStop::install(action_type action) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1)
        throw utility::OSError(errno, "pipe2");
    pipe_in = fds[1];
    boost::make_shared<SignalStop>(std::move(action))->attach(fds[0]);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM})
        if (::sigaction(sig, &sa, nullptr) == -1)
            throw utility::OSError(errno, "sigaction");
}

void SignalStop::on_data_ready(char const*, size_t) {
    _action();
}

}  // namespace tessaline_program
