// A key server's table of rotating keys: whatever the bytes, the table is read or refused
// with an exception, without reading out of bounds or recursing as deep as the text says.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "tessaline/segmentencryption.hpp"
#include "utility/logger.hpp"

namespace tl = zq::korvalis::tessaline;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const quiet = [] {
        utility::logger::adjust_default_category(utility::logger::ERROR);
        return true;
    }();
    (void)quiet;
    try {
        tl::details::SegmentEncryption::key_table(std::string(reinterpret_cast<char const*>(data), size));
    } catch (std::exception const&) {
    }
    return 0;
}
