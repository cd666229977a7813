// A small JSON writer that lays out one member or element per indented line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scte_tools {

// Writes the members of one JSON object one per line, indenting every nested
// object and array by two more blanks than the line that opens it and putting
// a comma after a member or element exactly when another one follows it.
class JsonLines {
public:
    // `indent`: the blanks before the object's own members.
    explicit JsonLines(int indent) : _indent(indent), _levels{{'}', false}} {}

    void number(char const* key, uint64_t value) { member(key, std::to_string(value)); }
    void boolean(char const* key, bool value) { member(key, value ? "true" : "false"); }
    // A string value; bytes that JSON cannot hold as they are get escaped.
    void text(char const* key, std::string const& value);
    // A value written as it is (a run of digits).
    void member(char const* key, std::string const& raw);

    void open_object(char const* key);
    void open_array(char const* key);
    // An object element of the array opened last.
    void open_element();
    void close();

    std::string str() const;

private:
    void line(std::string text);

    struct Level {
        char closer;
        bool has_members;
    };

    int _indent;
    std::vector<Level> _levels;
    std::vector<std::string> _lines;
};

}  // namespace scte_tools
