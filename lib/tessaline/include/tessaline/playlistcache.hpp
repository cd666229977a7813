// Rendered media playlists of the live HLS server, kept until the segment index changes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zq::korvalis::tessaline {

// Media playlists as rendered from the segment index as it stands. Players poll a
// playlist far more often than segments arrive, so each text is rendered once per
// change of the index and per form of request (the prefix and arguments its URIs
// carry). Not locked: its owner guards it with the lock of the index.
class PlaylistCache {
public:
    // A key made of the parts, each after its length, so that no two lists of parts
    // make one key.
    static std::string key(std::initializer_list<std::string_view> parts);

    // The index changed: every text stored is stale.
    void index_changed() { _texts.clear(); }
    std::string const* find(std::string const& key) const;
    // Past a bound (requests can vary their arguments at will) the texts start afresh.
    void store(std::string key, std::string const& text);

private:
    static constexpr size_t max_texts = 256;
    std::unordered_map<std::string, std::string> _texts;
};

}  // namespace zq::korvalis::tessaline
