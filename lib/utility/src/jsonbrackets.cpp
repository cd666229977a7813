// The brackets of JSON text outside its strings, and a bound on its count of values.
#include "utility/jsonbrackets.hpp"

namespace utility {

// A string followed by ":" names the bracket that comes next. Every value but the first
// of a bracket follows a comma.
size_t scan_json(std::string_view text, JsonBrackets& brackets) {
    unsigned long line = 1;
    size_t depth = 0;
    size_t values = 1;
    std::string string, key;
    bool in_string = false, escaped = false;
    for (char const c : text) {
        if (c == '\n')
            ++line;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            else
                string += c;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                string.clear();
                break;
            case ':':
                key = std::move(string);
                string.clear();
                break;
            case ',':
                ++values;
                break;
            case '{':
            case '[':
                ++values;
                brackets.open(std::move(key), ++depth, line);
                key.clear();
                break;
            case '}':
            case ']':
                if (depth > 0)
                    brackets.close(depth--);
                key.clear();
                break;
            default:
                break;
        }
    }
    return values;
}

}  // namespace utility
