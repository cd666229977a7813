// An HLS attribute list: the NAME=VALUE pairs of a playlist tag, read, looked up and extended without repeating a name.
#include "tessaline/attributelist.hpp"

#include <algorithm>

namespace zq::korvalis::tessaline {

namespace {

// Upper-case letters, digits and '-'.
bool is_attribute_name(std::string_view name) {
    // The explicit empty check is needed because all_of is true for an empty range, so "=5" would
    // otherwise pass with no name.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

// Eats the list from the front, one pair per turn. `A=1,B="x,y"` gives A with 1 and B with "x,y",
// quotes included. An empty list parses to no items, and a comma at the very end is accepted.
// Items are appended directly and not through add, so a name written twice is kept twice.
std::optional<AttributeList> AttributeList::parse(std::string_view list) {
    AttributeList out;
    while (!list.empty()) {
        size_t const eq = list.find('=');
        if (eq == std::string_view::npos || !is_attribute_name(list.substr(0, eq)))
            return std::nullopt;
        std::string name(list.substr(0, eq));
        list.remove_prefix(eq + 1);
        size_t end;
        if (!list.empty() && list.front() == '"') {
            end = list.find('"', 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            // Moves past the closing quote, so the quotes stay in the stored value and text() can
            // write the pair back unchanged.
            ++end;
        } else {
            // Without a further comma find gives npos, the largest size_t, and min turns it into
            // the rest of the list.
            end = std::min(list.find(','), list.size());
        }
        out._items.push_back({std::move(name), std::string(list.substr(0, end))});
        list.remove_prefix(end);
        if (!list.empty()) {
            // Only a quoted value can stop short of a comma, as in `A="x"y`, which is refused.
            if (list.front() != ',')
                return std::nullopt;
            list.remove_prefix(1);
        }
    }
    return out;
}

// The pointer leads into _items, so a later add, merge or remove may invalidate it. Of repeated
// names the first is found.
AttributeList::Item const* AttributeList::find(std::string_view name) const {
    auto const it = std::find_if(_items.begin(), _items.end(), [&](Item const& i) { return i.name == name; });
    return it == _items.end() ? nullptr : &*it;
}

std::optional<std::string> AttributeList::value(std::string_view name) const {
    Item const* item = find(name);
    if (!item)
        return std::nullopt;
    std::string_view v(item->written);
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

void AttributeList::add(std::string name, std::string written_value) {
    if (!has(name))
        _items.push_back({std::move(name), std::move(written_value)});
}

// On a name both lists hold, the value already here wins, because add ignores names that are
// present.
void AttributeList::merge(AttributeList const& other) {
    for (auto const& item : other._items)
        add(item.name, item.written);
}

void AttributeList::remove(std::string_view name) {
    std::erase_if(_items, [&](Item const& i) { return i.name == name; });
}

std::string AttributeList::text() const {
    std::string out;
    for (auto const& item : _items)
        out += (out.empty() ? "" : ",") + item.name + "=" + item.written;
    return out;
}

}  // namespace zq::korvalis::tessaline
