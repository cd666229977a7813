#include "tessaline/command/hlsbundle.hpp"

namespace zq::korvalis::tessaline::command {

void HlsBundle::output(std::ostream& os) const {
    os << "HlsBundle(segtime=" << _segtime_ms << "ms, duration=" << _duration_ms << "ms, chunks=[";
    char const* sep = "";
    for (auto const& [id, chunk] : _chunks) {
        os << sep << id;
        sep = ",";
    }
    os << "])";
}

}  // namespace zq::korvalis::tessaline::command
