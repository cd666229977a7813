// ThreadTurns: the CPU time a thread had and waited for, and whether it is runnable, as /proc tells it.
#include "tessaline/threadturns.hpp"

#include <cstdint>
#include <fstream>
#include <string>

namespace zq::korvalis::tessaline {

namespace {

// The state letter of a task's stat line, "4711 (a name) R 1 ...": the name may hold
// blanks and parentheses, the state follows its last ')'. Read through the stream's own
// functions: a thread that ends between the open and the read fails the read (ESRCH),
// which a stream buffer iterator would throw out of the caller.
std::optional<char> state_of(std::filesystem::path const& stat) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    auto const close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return std::nullopt;
    return line[close + 2];
}

}  // namespace

ThreadTurns::ThreadTurns(pid_t thread) : _task("/proc/self/task/" + std::to_string(thread)) {}

// The time is taken between the two reads, so that it lies within the figures' span.
std::optional<ThreadTurns::Look> ThreadTurns::look() const {
    auto const state = state_of(_task / "stat");
    auto const at = Clock::now();
    std::ifstream schedstat(_task / "schedstat");
    uint64_t ran_ns = 0;
    uint64_t waited_ns = 0;
    if (!state || !(schedstat >> ran_ns >> waited_ns))
        return std::nullopt;
    return Look{at, std::chrono::nanoseconds(ran_ns), std::chrono::nanoseconds(waited_ns), *state == 'R'};
}

bool ThreadTurns::starved(Look const& from, Look const& to) {
    auto const half = (to.at - from.at) / 2;
    return from.runnable && to.runnable && (to.ran - from.ran < half || to.waited - from.waited > half);
}

}  // namespace zq::korvalis::tessaline
