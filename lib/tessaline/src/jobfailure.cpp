// Why the running job failed, recorded by any thread so the program can end with a non-zero status.
#include "tessaline/jobfailure.hpp"

#include <mutex>

namespace zq::korvalis::tessaline {

namespace {

std::mutex failure_mx;
std::optional<std::string> failure;  // guarded by failure_mx

}  // namespace

void JobFailure::record(std::string why) {
    std::lock_guard lock(failure_mx);
    if (!failure)
        failure = std::move(why);
}

std::optional<std::string> JobFailure::reason() {
    std::lock_guard lock(failure_mx);
    return failure;
}

void JobFailure::clear() {
    std::lock_guard lock(failure_mx);
    failure.reset();
}

}  // namespace zq::korvalis::tessaline
