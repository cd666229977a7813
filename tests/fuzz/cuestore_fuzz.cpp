// A cue blackout's cue store as a restarted job finds it on disk: whatever the bytes, the
// document is taken or refused, and its cues read or skipped, without reading out of
// bounds, recursing as deep as the text says or ending the process.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "tessaline/cueblackout.hpp"
#include "tessaline/json_wrapper.hpp"
#include "utility/logger.hpp"

namespace tl = zq::korvalis::tessaline;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const quiet = [] {
        utility::logger::adjust_default_category(utility::logger::ERROR);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    bool const extended = data[0] & 1;
    tl::JsonWrapper::ptree document;
    try {
        document = tl::JsonWrapper::parse(std::string(reinterpret_cast<char const*>(data + 1), size - 1));
    } catch (std::exception const&) {
        return 0;
    }
    if (auto const list = document.get_child_optional("cues"))
        tl::details::read_stored_cues(*list, extended);
    return 0;
}
