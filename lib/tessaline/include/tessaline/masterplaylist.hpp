// A master playlist's lines: the alternative renditions as EXT-X-MEDIA tags, then the variant streams naming their
// groups.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zq::korvalis::tessaline {

// The body of a master playlist (RFC 8216, 4.3.4) as both playlist writers make it: every
// alternative rendition (an audio or subtitle rendition writer's playlist) is an
// EXT-X-MEDIA tag with its URI, never a variant stream of its own; every variant stream
// names, for each type of rendition listed, the group of the first rendition of that
// type (AUDIO=, SUBTITLES=), unless its own attributes name one of the groups listed: a
// group that no rendition of this master has (its rendition is below another root, or
// not written yet) is not named, since a player finds no playlist for it. No attribute
// appears twice in a tag: the writer's own attributes come first, then the announced ones.
class MasterPlaylist {
public:
    // Whether a playlist announced so is an alternative rendition rather than a variant.
    static bool is_rendition(bool stream_inf, std::string const& attributes) {
        return !stream_inf && !attributes.empty();
    }

    explicit MasterPlaylist(std::string_view eol) : _eol(eol) {}

    // Renditions are listed in the order added, before every variant.
    void add_rendition(std::string const& attributes, std::string const& uri);
    // own: the attributes the playlist writer measures (BANDWIDTH, ...); attributes: those
    // the segment writer announced.
    void add_variant(std::string const& own, std::string const& attributes, std::string const& uri);

    // The group of the first rendition of a type ("AUDIO", "SUBTITLES"), if one is listed.
    std::optional<std::string> group(std::string const& type) const;

    // "#EXTM3U", "#EXT-X-VERSION:3", the renditions, then the variants.
    std::string text() const;

private:
    struct Variant {
        std::string own;
        std::string attributes;
        std::string uri;
    };

    std::string variant_line(Variant const& v) const;

    std::string _eol;
    std::string _renditions;
    std::vector<Variant> _variants;
    // TYPE to the GROUP-ID of its first rendition.
    std::map<std::string, std::string, std::less<>> _groups;
    // Every TYPE and GROUP-ID of the renditions listed.
    std::set<std::pair<std::string, std::string>> _listed;
};

}  // namespace zq::korvalis::tessaline
