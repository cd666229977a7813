// A master playlist's lines: the alternative renditions as EXT-X-MEDIA tags, then the variant streams naming their
// groups.
#include "tessaline/masterplaylist.hpp"

#include "tessaline/attributelist.hpp"

namespace zq::korvalis::tessaline {

void MasterPlaylist::add_rendition(std::string const& attributes, std::string const& uri) {
    if (auto const list = AttributeList::parse(attributes)) {
        auto const type = list->value("TYPE");
        auto const group = list->value("GROUP-ID");
        if (type && group) {
            _groups.try_emplace(*type, *group);
            _listed.emplace(*type, *group);
        }
    }
    _renditions += "#EXT-X-MEDIA:" + attributes + ",URI=\"" + uri + "\"" + _eol;
}

void MasterPlaylist::add_variant(std::string const& own, std::string const& attributes, std::string const& uri) {
    _variants.push_back({own, attributes, uri});
}

std::optional<std::string> MasterPlaylist::group(std::string const& type) const {
    auto const it = _groups.find(type);
    if (it == _groups.end())
        return std::nullopt;
    return it->second;
}

std::string MasterPlaylist::variant_line(Variant const& v) const {
    auto list = AttributeList::parse(v.own);
    auto announced = AttributeList::parse(v.attributes);
    if (!list || !announced) {
        // A list that does not read goes out as written, without groups added.
        std::string raw = v.own;
        if (!v.attributes.empty())
            raw += (raw.empty() ? "" : ",") + v.attributes;
        return "#EXT-X-STREAM-INF:" + raw + _eol;
    }
    for (std::string const type : {"AUDIO", "SUBTITLES"})
        if (auto const group = announced->value(type); group && !_listed.contains({type, *group}))
            announced->remove(type);
    list->merge(*announced);
    // The attribute that names a group of renditions is called as their TYPE.
    for (auto const& [type, group] : _groups)
        list->add(type, "\"" + group + "\"");
    return "#EXT-X-STREAM-INF:" + list->text() + _eol;
}

std::string MasterPlaylist::text() const {
    std::string text = "#EXTM3U" + _eol + "#EXT-X-VERSION:3" + _eol + _renditions;
    for (auto const& v : _variants)
        text += variant_line(v) + v.uri + _eol;
    return text;
}

}  // namespace zq::korvalis::tessaline
