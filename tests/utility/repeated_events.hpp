// Reading back what the lines of a RepeatedLog report: each line counts one event, or the number it gives.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

namespace utility::test {

// The number of events that the lines of text ending in what (a regular expression)
// report: a line counts one, or N when it ends in " (N times in the last second)".
inline int64_t reported_events(std::string const& text, std::string const& what) {
    std::regex const line(what + R"((?: \((\d+) times in the last second\))?\n)");
    int64_t total = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        total += (*it)[1].matched ? std::stoll((*it)[1]) : 1;
    return total;
}

}  // namespace utility::test
