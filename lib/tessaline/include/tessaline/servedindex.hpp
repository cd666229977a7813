// The live HLS server's index of one quality as kept on disk, read back by a restarted server so that its playlists go
// on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/breakmarks.hpp"

namespace zq::korvalis::tessaline {

// What the live server keeps on disk of one quality of a channel: the entries of its
// index with their numbers and ad-break state, the number the next entry takes, the
// discontinuities that have left, and the channel's ad-break marks. A restarted server
// reads it back, so that its playlists continue their numbering and the breaks they
// tag. Lines of fields separated by one space; free texts in base64, "-" when empty.
struct ServedIndex {
    // The SCTE-35 cue a segment was cut at, its times in the time base of its stream.
    struct Cue {
        bool out = false;
        int64_t time = 0;
        int64_t duration = 0;
        int tb_num = 1;
        int tb_den = 90000;
        std::string bytes;
    };
    struct Entry {
        int64_t mediasequence = 0;
        int64_t segtime_ms = 0;
        int segdur_ms = 0;
        std::string filename;  // relative to the quality directory
        bool discontinuity = false;
        bool in_cue = false;
        uint64_t elapsed = 0;
        std::string keyuri;
        std::string iv;
        std::optional<Cue> cue;
    };

    std::string channel;
    int64_t next_sequence = 0;
    int64_t left_discontinuities = 0;
    std::vector<std::pair<uint32_t, ScteInfo>> marks;
    std::vector<Entry> entries;  // oldest first

    std::string text() const;
    // Reads a text as text() writes it; throws std::runtime_error naming the line and the
    // first thing that is not so. Names that lead out of the quality directory are refused.
    static ServedIndex parse(std::string const& text);
    // Reads a file of at most max_size bytes as parse does; a file that cannot be read,
    // or a larger one, throws std::runtime_error.
    static ServedIndex read(std::filesystem::path const& file);

    static constexpr size_t max_size = 16 * 1024 * 1024;
};

}  // namespace zq::korvalis::tessaline
