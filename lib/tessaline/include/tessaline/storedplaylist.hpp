// Reads back a media playlist an earlier run left, so a restarted job continues its numbering.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zq::korvalis::tessaline {

// A media playlist as the playlist writer of an earlier run left it on disk, read back
// so that a restarted job continues its numbering and takes its segments back.
struct StoredPlaylist {
    struct Segment {
        std::string _filename;  // relative to the quality directory
        int64_t _segtime_ms;    // the time that names the file
        int64_t _segdur_ms;
        std::string _keyuri;
        std::string _iv;
        bool _discontinuity;  // an EXT-X-DISCONTINUITY stands before it
    };

    // The number of the first segment, and the discontinuities before it.
    int64_t _media_sequence = 0;
    int64_t _discontinuity_sequence = 0;
    std::vector<Segment> _segments;

    // The number the segment after the last one takes.
    int64_t next_sequence() const { return _media_sequence + static_cast<int64_t>(_segments.size()); }

    // Reads the text of a media playlist; throws std::runtime_error naming the first thing
    // that is not as the writer leaves it. Names that would lead out of the quality
    // directory and sequence numbers beyond 32 bits are refused.
    static StoredPlaylist parse(std::string const& text);
    // Reads a playlist file of at most max_size bytes, as parse does; a file that cannot
    // be read throws utility::OSError.
    static StoredPlaylist read(std::filesystem::path const& file);

    static constexpr size_t max_size = 16 * 1024 * 1024;
};

}  // namespace zq::korvalis::tessaline
