// URLs: the text cut in two pieces must give exactly what the whole text gives.
#include <algorithm>

#include "http_fuzz.hpp"
#include "utility/http/urlparser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pieces takes the first byte modulo the size, which must not be zero.
    if (size == 0)
        return 0;
    utility::http::UrlParser a, b;
    // With 5 bytes and a first byte of 7, the cut falls after 7 % 5 = 2 of the 4 text bytes.
    http_fuzz::parse_both(http_fuzz::Pieces(data, size), a, b);
    // The path sizes are compared before std::equal, which reads as many characters from b as a
    // has.
    const bool same = a.ok() == b.ok() && a.done() == b.done() && a.scheme() == b.scheme() &&
                      a.scheme_text() == b.scheme_text() && a.domain() == b.domain() && a.host() == b.host() &&
                      a.port() == b.port() && a.wholepath() == b.wholepath() && a.pathsize() == b.pathsize() &&
                      std::equal(a.path_cbegin(), a.path_cend(), b.path_cbegin()) && a.args() == b.args() &&
                      a.fragment() == b.fragment() && a.bare_slash() == b.bare_slash();
    if (!same)
        abort();
    return 0;
}
