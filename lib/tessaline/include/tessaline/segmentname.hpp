// Segment file names: where a segment lies below its rendition's directory, and which names are segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zq::korvalis::tessaline::util {

// The segment time in milliseconds as an unsigned decimal without leading zeros.
std::string segment_digits(int64_t segtime_ms);

// Where a segment file lies below its rendition's directory: three directory levels cut
// from the leading digits of the time (characters 0-3, 4-5 and 6-7; a fan-out, not a
// date: for a 13-digit time each bottom directory holds 100 s of segments), then the
// digits and the extension. A time of fewer than eight digits gets the levels its
// digits fill, and none that would be empty: 1234567 lies in 1234/56/7/, 12345 in
// 1234/5/ and 12 in 12/.
std::filesystem::path segment_relative_path(int64_t segtime_ms, std::string_view extension);

// Whether a file name is a segment's (the digits of its time with the extension of a
// transport-stream, AAC or WebVTT segment) or a playlist's: what a start-up clean-up may
// remove of an earlier run. The fragments maps and other files kept for good are not.
bool segment_or_playlist(std::string const& name);

// Whether a name read back from a file stays below the directory it is relative to: not
// empty nor absolute, without "." or ".." elements or NUL bytes.
bool stays_below(std::string const& name);

}  // namespace zq::korvalis::tessaline::util
