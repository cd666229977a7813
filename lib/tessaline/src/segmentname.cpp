// Where a segment file lies below its rendition's directory, fanned out by the digits of its time.
#include "tessaline/segmentname.hpp"

namespace zq::korvalis::tessaline::util {

std::string segment_digits(int64_t segtime_ms) {
    return std::to_string(static_cast<uint64_t>(segtime_ms));
}

std::filesystem::path segment_relative_path(int64_t segtime_ms, std::string_view extension) {
    std::string const d = segment_digits(segtime_ms);
    std::filesystem::path rel;
    for (auto [from, length] : {std::pair<size_t, size_t>{0, 4}, {4, 2}, {6, 2}})
        if (from < d.size())
            rel /= d.substr(from, length);
    return rel / (d + std::string(extension));
}

}  // namespace zq::korvalis::tessaline::util
