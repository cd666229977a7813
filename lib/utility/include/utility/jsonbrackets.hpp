// The brackets of JSON text, told in one pass and without recursion, to measure its nesting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utility {

// Told of the brackets of JSON text outside its strings, in order. depth is 1 for the
// document's own bracket; key is the member whose value the bracket opens (empty for an
// array element and for the document). A closing bracket without an opening one is
// not told.
class JsonBrackets {
public:
    virtual void open(std::string key, size_t depth, unsigned long line) = 0;
    virtual void close(size_t depth) = 0;

protected:
    ~JsonBrackets() = default;
};

// Returns the count of values (at least as many as the text holds).
size_t scan_json(std::string_view text, JsonBrackets& brackets);

}  // namespace utility
