// URLs: the first byte chooses where the rest is split in two pieces; the pieces must
// give exactly what the whole text gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "utility/http/urlparser.hpp"

namespace {

bool same(const utility::http::UrlParser& a, const utility::http::UrlParser& b)
{
    return a.ok() == b.ok() && a.done() == b.done() && a.scheme() == b.scheme() && a.scheme_text() == b.scheme_text()
        && a.domain() == b.domain() && a.host() == b.host() && a.port() == b.port() && a.wholepath() == b.wholepath()
        && a.pathsize() == b.pathsize() && std::equal(a.path_cbegin(), a.path_cend(), b.path_cbegin())
        && a.args() == b.args() && a.fragment() == b.fragment() && a.bare_slash() == b.bare_slash();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* b = reinterpret_cast<const char*>(data) + 1;
    const char* e = reinterpret_cast<const char*>(data) + size;
    const size_t split = data[0] % size;
    utility::http::UrlParser whole;
    whole.parse(b, e, e);
    utility::http::UrlParser pieces;
    pieces.parse(b, b + split, nullptr);
    pieces.parse(b + split, e, e);
    if (!same(whole, pieces))
        abort();
    return 0;
}
