// One JSON object on one line, as the modules' HTTP reports write it, with every text escaped.
#include "tessaline/jsonline.hpp"

#include <cstdio>

namespace zq::korvalis::tessaline {

// Builds the members of a JSON object one after another in _body, through calls that can be
// chained. The typed methods turn their value into JSON text and hand it to member(), which quotes
// the name and adds the separator. Both names and text values pass through quoted(), so neither
// can break out of its string.
std::string JsonLine::quoted(std::string const& value) {
    std::string out = "\"";
    for (char const c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// The value must be finished JSON, as it is added unescaped.
JsonLine& JsonLine::member(char const* name, std::string const& json) {
    if (!_body.empty())
        _body += ", ";
    _body += quoted(name) + ": " + json;
    return *this;
}

JsonLine& JsonLine::text(char const* name, std::string const& value) {
    return member(name, quoted(value));
}

JsonLine& JsonLine::number(char const* name, int64_t value) {
    return member(name, std::to_string(value));
}

JsonLine& JsonLine::boolean(char const* name, bool value) {
    return member(name, value ? "true" : "false");
}

}  // namespace zq::korvalis::tessaline
