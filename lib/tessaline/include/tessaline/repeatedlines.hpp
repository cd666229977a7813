// Holds back log lines like one written less than a second ago and writes them later as one line with their count.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

// Keeps a flood of like log lines (a lossy feed makes a decoder complain of nearly every
// packet) down to one line a second for each kind of line, with the count of the lines
// it stands for. Lines are alike when they differ only in their numbers, so the same
// complaint of the codec threads of one decoder, or of a decoder reset every second, is
// one kind. A line held back is written, counted, with the next line of its kind past
// the second, or with the next line of any kind once its second is over. Not
// thread-safe: the owner serialises its calls.
class RepeatedLines {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration period = std::chrono::seconds(1);
    // Kinds followed at once; a line of a kind beyond them is written as it comes.
    static constexpr size_t kinds_limit = 256;

    struct Line {
        int level;
        std::string text;
        bool operator==(Line const&) const = default;
    };

    // What to write now that this line came: the held lines of other kinds whose second
    // is over, then this line itself unless it is held back. A line that stands for lines
    // held back ends with their count and the time they span, this one included:
    // " (3 lines like it in 1.0 s)".
    std::vector<Line> offer(int level, std::string_view text, Clock::time_point now);

    // Offers the line now and writes what is to be written.
    void log(utility::logger::category const& category, int level, std::string_view text);

    // The line with every number (decimal, or hexadecimal after a digit, a minus sign
    // before it included) made one "#".
    static std::string kind_of(std::string_view text);

private:
    struct Kind {
        // When the last line of the kind was written.
        Clock::time_point written;
        // The lines held back since, the latest of them, when it came and the most
        // severe level among them.
        unsigned held = 0;
        std::string latest{};
        Clock::time_point latest_at{};
        int level = 0;
    };

    void release_ended(std::string const& except, Clock::time_point now, std::vector<Line>& out);
    static Line counted(int level, std::string_view text, unsigned count, Clock::duration span);

    std::map<std::string, Kind> _kinds;
};

}  // namespace zq::korvalis::tessaline
