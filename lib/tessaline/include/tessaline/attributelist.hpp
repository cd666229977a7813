// An HLS attribute list: the NAME=VALUE pairs of a playlist tag, read, looked up and extended without repeating a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::korvalis::tessaline {

// The attribute list of a playlist tag (RFC 8216, 4.2): NAME=VALUE pairs separated by
// commas, a name of upper-case letters, digits and '-', a value either a quoted string without quotes inside or plain
// text up to the next comma. An attribute name appears at most once in a tag: add keeps the first.
class AttributeList {
public:
    // Reads a list; nothing when the text is not one.
    static std::optional<AttributeList> parse(std::string_view text);

    // The value of an attribute, a quoted string without its quotes; nothing when absent.
    std::optional<std::string> value(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }

    // Appends NAME=value, the value as it is to be written (quotes included for a quoted
    // string), unless the list has that name already.
    void add(std::string name, std::string written_value);
    // Appends every attribute of other whose name this list lacks, in other's order.
    void merge(AttributeList const& other);
    // Takes the attribute out, if the list has it.
    void remove(std::string_view name);

    std::string text() const;
    bool empty() const { return _items.empty(); }

private:
    struct Item {
        std::string name;
        std::string written;  // as written: a quoted string with its quotes
    };
    Item const* find(std::string_view name) const;

    std::vector<Item> _items;
};

}  // namespace zq::korvalis::tessaline
