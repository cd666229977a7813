// What the sources that read on worker pools share: the pools, the worker's log scope and a gone filter.
#include "tessaline/sourceworker.hpp"

#include <ctime>
#include <limits>
#include <memory>

namespace zq::korvalis::tessaline {

utility::ThreadPool& lasting_pool(char const* name, unsigned himark) {
    return *std::make_unique<utility::ThreadPool>(name, 0, himark, std::numeric_limits<unsigned>::max()).release();
}

void sleep_seconds(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

}  // namespace zq::korvalis::tessaline
