// Segment file names: where a segment lies below its rendition's directory, and which names are segments.
#include "tessaline/segmentname.hpp"

#include <regex>

namespace zq::korvalis::tessaline::util {

// Derives a segment's place on disk from its time in milliseconds and tests names that come from
// elsewhere. The decimal digits of the time serve both as the directories and as the stem of the
// file name.
std::string segment_digits(int64_t segtime_ms) {
    return std::to_string(static_cast<uint64_t>(segtime_ms));
}

std::filesystem::path segment_relative_path(int64_t segtime_ms, std::string_view extension) {
    std::string const d = segment_digits(segtime_ms);
    std::filesystem::path rel;
    // Time 1234567 with ".ts" gives 1234/56/7/1234567.ts; digits that run out give no further
    // directory.
    for (auto [from, length] : {std::pair<size_t, size_t>{0, 4}, {4, 2}, {6, 2}})
        if (from < d.size())
            rel /= d.substr(from, length);
    return rel / (d + std::string(extension));
}

bool segment_or_playlist(std::string const& name) {
    static std::regex const pattern(R"([0-9]+\.(ts|aac|AAC|vtt)|.*\.m3u8)");
    return std::regex_match(name, pattern);
}

bool stays_below(std::string const& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
        return false;
    // A trailing slash yields an empty last part, so "a/" is refused as well as "a/../b".
    for (auto const& part : std::filesystem::path(name))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

}  // namespace zq::korvalis::tessaline::util
