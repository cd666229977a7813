// The options handed to avcodec_open2 in a chosen order, with those the codec left listed afterwards.
#include "tessaline/codecoptions.hpp"

namespace zq::korvalis::tessaline::details {

void CodecOptions::set_all(map_type const& options, std::vector<std::string> const& order) {
    for (auto const& key : order)
        if (auto it = options.find(key); it != options.end())
            set(key, it->second);
}

std::vector<std::pair<std::string, std::string>> CodecOptions::entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    AVDictionaryEntry const* e = nullptr;
    while ((e = av_dict_get(_dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        out.emplace_back(e->key, e->value);
    return out;
}

}  // namespace zq::korvalis::tessaline::details
