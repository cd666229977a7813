// The size-limited reading of the SCTE tools' input.
#include "tool_input.hpp"

#include <stdexcept>

namespace scte_tools {

namespace {

void check_size(size_t size) {
    if (size > max_input_size)
        throw std::runtime_error("input is larger than " + std::to_string(max_input_size) + " bytes");
}

}  // namespace

std::string read_all(std::istream& in) {
    std::string text;
    char block[8192];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<size_t>(in.gcount()));
        check_size(text.size());
    }
    return text;
}

std::string read_joined_lines(std::istream& in) {
    std::string text;
    std::string line;
    while (in.good()) {
        // Byte by byte, so that one endless line stops at the limit too.
        line.clear();
        char c;
        while (in.get(c) && c != '\n') {
            line.push_back(c);
            check_size(text.size() + line.size());
        }
        text += line;
    }
    return text;
}

}  // namespace scte_tools
