// The line-by-line JSON writer that the SCTE tools print sections with.
#include "json_lines.hpp"

#include <cstdio>

namespace scte_tools {

namespace {

std::string quoted(std::string const& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

void JsonLines::line(std::string text) {
    if (_levels.back().has_members)
        _lines.back() += ",";
    _levels.back().has_members = true;
    _lines.push_back(std::string(static_cast<size_t>(_indent), ' ') + text);
}

void JsonLines::member(char const* key, std::string const& raw) {
    line(quoted(key) + ": " + raw);
}

void JsonLines::text(char const* key, std::string const& value) {
    member(key, quoted(value));
}

void JsonLines::open_object(char const* key) {
    line(quoted(key) + ": {");
    _levels.push_back({'}', false});
    _indent += 2;
}

void JsonLines::open_array(char const* key) {
    line(quoted(key) + ": [");
    _levels.push_back({']', false});
    _indent += 2;
}

void JsonLines::open_element() {
    line("{");
    _levels.push_back({'}', false});
    _indent += 2;
}

void JsonLines::close() {
    char const closer = _levels.back().closer;
    _levels.pop_back();
    _indent -= 2;
    // The closing line stands for the member it ends: it takes no comma of
    // its own here; a following sibling adds one.
    _lines.push_back(std::string(static_cast<size_t>(_indent), ' ') + closer);
}

std::string JsonLines::str() const {
    std::string out;
    for (auto const& l : _lines)
        out += l + "\n";
    return out;
}

}  // namespace scte_tools
