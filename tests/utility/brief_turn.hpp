// One turn of the event loop on the calling thread that waits a few milliseconds at most.
#pragma once

#include "utility/reactor.hpp"

namespace utility::test {

// Runs one turn of the loop, waiting for at most ms. The timer hands the loop a task when
// it runs: a thread held up between setting the timer and the turn finds it due at the
// turn's start, and the turn would otherwise sleep until the next timer, which may lie
// minutes away, while what the caller polls for has long come.
inline void brief_turn(int ms) {
    reactor::set_timer([] { reactor::schedule([] {}); }, ms);
    reactor::wait();
}

}  // namespace utility::test
