// Argument lists: the first byte chooses where the rest is split in two pieces; the
// pieces must give exactly what the whole text gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "utility/http/argparser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* b = reinterpret_cast<const char*>(data) + 1;
    const char* e = reinterpret_cast<const char*>(data) + size;
    const size_t split = data[0] % size;
    utility::http::ArgParser whole;
    whole.parse(b, e, e);
    utility::http::ArgParser pieces;
    pieces.parse(b, b + split, nullptr);
    pieces.parse(b + split, e, e);
    if (whole.ok() != pieces.ok() || whole.done() != pieces.done() || whole.args() != pieces.args())
        abort();
    return 0;
}
