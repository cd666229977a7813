// XMLTV guides as a guide server may send them: whatever the bytes, reading one must not
// read out of bounds, recurse as deep as the text says or end the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaline/xmltvguide.hpp"
#include "utility/logger.hpp"

namespace xmltv = zq::korvalis::tessaline::xmltv;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const quiet = [] {
        utility::logger::adjust_default_category(utility::logger::ERROR);
        return true;
    }();
    (void)quiet;
    // 2024-03-01 12:00:00 UTC: programmes around it count as current.
    xmltv::parse(std::string(reinterpret_cast<char const*>(data), size), 1709294400);
    return 0;
}
