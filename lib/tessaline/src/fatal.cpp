// Ends the process with status 1 after a pause that lets the logger write why.
#include "tessaline/fatal.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

void exit_after_pause(int seconds) {
    auto const pause = std::chrono::seconds(seconds);
    auto const until = std::chrono::steady_clock::now() + pause;
    // What a flood still counts is told before the end.
    utility::logger::release_held();
    utility::logger::flush(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    std::this_thread::sleep_until(until);
    std::_Exit(1);
}

}  // namespace zq::korvalis::tessaline
