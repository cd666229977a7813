#include "tessaline/sourceworker.hpp"

#include <limits>
#include <memory>

namespace zq::korvalis::tessaline {

utility::ThreadPool& lasting_pool(char const* name, unsigned himark) {
    return *std::make_unique<utility::ThreadPool>(name, 0, himark, std::numeric_limits<unsigned>::max()).release();
}

}  // namespace zq::korvalis::tessaline
