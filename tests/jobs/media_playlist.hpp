#pragma once

// The one reader of HLS media playlists of the whole-job tests, and a watch that checks a
// job's playlists never number their segments back across observations.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_helpers.hpp"

namespace job_test {

// A media playlist as a player reads it: lines end in LF or CR LF, empty lines are ignored.
struct MediaPlaylist {
    int64_t first = -1;  // EXT-X-MEDIA-SEQUENCE, -1 when absent
    std::vector<std::string> uris;
    std::vector<std::vector<std::string>> tags;  // the tag lines before each URI, by index
    std::vector<double> durations;               // every EXTINF, in order
    double seconds = 0;                          // what they add up to
    std::set<size_t> after_discontinuity;        // the indexes of the URIs an EXT-X-DISCONTINUITY precedes
    bool ended = false;                          // its last line is EXT-X-ENDLIST

    // The number of the last segment listed.
    int64_t last() const { return first + static_cast<int64_t>(uris.size()) - 1; }

    // The number the playlist gives a URI, or nothing when it does not list it.
    std::optional<int64_t> number_of(std::string const& uri) const {
        auto const at = std::find(uris.begin(), uris.end(), uri);
        if (at == uris.end())
            return std::nullopt;
        return first + static_cast<int64_t>(at - uris.begin());
    }
};

inline MediaPlaylist media_playlist(std::string const& text) {
    MediaPlaylist p;
    std::vector<std::string> tags;
    std::string last_line;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        last_line = line;
        if (line[0] != '#') {
            p.uris.push_back(line);
            p.tags.push_back(std::move(tags));
            tags.clear();
            continue;
        }
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
            p.first = std::stoll(line.substr(22));
        } else if (line.starts_with("#EXTINF:")) {
            p.durations.push_back(std::stod(line.substr(8)));
            p.seconds += p.durations.back();
        } else if (line == "#EXT-X-DISCONTINUITY") {
            p.after_discontinuity.insert(p.uris.size());
        }
        tags.push_back(line);
    }
    p.ended = last_line == "#EXT-X-ENDLIST";
    return p;
}

// The media playlists of a job's qualities (root/<quality>/manifest.m3u8), read again and
// again: each is checked against what was seen before, its first number never goes back
// and a segment keeps the number it was first listed with.
class PlaylistNumbering {
public:
    PlaylistNumbering(fs::path root, std::vector<std::string> qualities)
        : _root(std::move(root)), _qualities(std::move(qualities)) {}

    // Reads and checks every playlist that lists a segment, and returns them by quality.
    std::map<std::string, MediaPlaylist> observe() {
        std::map<std::string, MediaPlaylist> now;
        for (auto const& q : _qualities) {
            auto p = media_playlist(read_file(_root / q / "manifest.m3u8"));
            if (p.uris.empty())
                continue;
            EXPECT_GE(p.first, _highest_first[q]) << q;
            _highest_first[q] = std::max(_highest_first[q], p.first);
            for (size_t i = 0; i < p.uris.size(); ++i) {
                auto const [at, is_new] = _numbers[q].try_emplace(p.uris[i], p.first + static_cast<int64_t>(i));
                EXPECT_EQ(at->second, p.first + static_cast<int64_t>(i)) << q << " " << p.uris[i];
            }
            now[q] = std::move(p);
        }
        return now;
    }

    // The number a quality's segment was first listed with, or nothing if never seen.
    std::optional<int64_t> number_of(std::string const& quality, std::string const& uri) const {
        auto const q = _numbers.find(quality);
        if (q == _numbers.end())
            return std::nullopt;
        auto const n = q->second.find(uri);
        return n == q->second.end() ? std::nullopt : std::optional(n->second);
    }

private:
    fs::path const _root;
    std::vector<std::string> const _qualities;
    std::map<std::string, int64_t> _highest_first;
    std::map<std::string, std::map<std::string, int64_t>> _numbers;
};

}  // namespace job_test
