// One JSON object on one line, as the modules' HTTP reports write it, with every text escaped.
#pragma once

#include <cstdint>
#include <string>

namespace zq::korvalis::tessaline {

// One JSON object on one line, as the modules' HTTP reports write it:
// {"name": "text", "count": 12, "flag": true}. Texts are escaped, whatever they hold.
class JsonLine {
public:
    JsonLine& text(char const* name, std::string const& value);
    JsonLine& number(char const* name, int64_t value);
    JsonLine& boolean(char const* name, bool value);

    std::string str() const { return _body.empty() ? "{}" : "{" + _body + "}"; }

    // value as a JSON string, quotes included.
    static std::string quoted(std::string const& value);

private:
    JsonLine& member(char const* name, std::string const& json);

    std::string _body;
};

}  // namespace zq::korvalis::tessaline
