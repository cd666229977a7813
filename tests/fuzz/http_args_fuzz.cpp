// Argument lists: the text cut in two pieces must give exactly what the whole text gives.
#include "http_fuzz.hpp"
#include "utility/http/argparser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    utility::http::ArgParser a, b;
    http_fuzz::parse_both(http_fuzz::Pieces(data, size), a, b);
    if (a.ok() != b.ok() || a.done() != b.done() || a.args() != b.args())
        abort();
    return 0;
}
