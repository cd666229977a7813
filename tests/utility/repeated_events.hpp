// Reading back what the lines of a RepeatedLog report: each line counts one event, or the number it gives.
#pragma once

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

namespace utility::test {

// The number of events that the lines of text holding what (a regular expression)
// report: a line counts one, or N when it ends in " (N times in the last second)".
inline int64_t reported_events(std::string const& text, std::string const& what) {
    std::regex const event(what);
    std::regex const count(R"( \((\d+) times in the last second\)$)");
    int64_t total = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, event))
            continue;
        std::smatch m;
        total += std::regex_search(line, m, count) ? std::stoll(m[1]) : 1;
    }
    return total;
}

}  // namespace utility::test
