// Rendered media playlists of the live HLS server, kept until the segment index changes.
#include "tessaline/playlistcache.hpp"

namespace zq::korvalis::tessaline {

std::string PlaylistCache::key(std::initializer_list<std::string_view> parts) {
    std::string k;
    for (auto const part : parts) {
        k += std::to_string(part.size());
        k += ':';
        k += part;
    }
    return k;
}

std::string const* PlaylistCache::find(std::string const& key) const {
    auto const it = _texts.find(key);
    return it == _texts.end() ? nullptr : &it->second;
}

void PlaylistCache::store(std::string key, std::string const& text) {
    if (_texts.size() >= max_texts)
        _texts.clear();
    _texts.emplace(std::move(key), text);
}

}  // namespace zq::korvalis::tessaline
