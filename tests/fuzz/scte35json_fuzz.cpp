// The SCTE-35 JSON form from outside text: the reader must build a section
// or throw, never crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "scte35json.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::stringstream text(std::string(reinterpret_cast<char const*>(data), size));
    if (text.str().empty())
        return 0;
    zq::korvalis::tessaline::Scte35Json reader(text);
    try {
        reader.parse();
    } catch (std::exception const&) {
    }
    return 0;
}
