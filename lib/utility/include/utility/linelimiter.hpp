// LineLimiter: keeps a flood of like log lines down to one line a second for each kind, with a count.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utility::logger {

// Lines are of one kind when their category and level are the same and their texts
// differ only in their numbers, so the complaint of every packet of a damaged feed is one
// kind, as are those of the codec threads of one decoder, while names with digits in them
// ("source.v.0", "enc_2") keep lines of different streams apart. The first line of a
// kind is written at once; the lines of the kind that follow within the second are held,
// and when the second is over the latest of them is written with
// " (N times in the last second)", N being the number held. That opens the next second
// of the kind, so a flood is one line a second. Not thread-safe: the owner serialises
// its calls.
class LineLimiter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration period = std::chrono::seconds(1);
    // Kinds followed at once for one category and level; the lines of kinds beyond them
    // (a peer's texts in every line, say) are counted together as one kind.
    static constexpr size_t kinds_per_source = 64;

    struct Line {
        int level;
        std::string text;
        bool operator==(Line const&) const = default;
    };

    enum class Verdict {
        write,
        hold,
        // Held, and the first line its kind holds: the next release may come sooner.
        hold_first,
    };

    // What to do with a line: write it now or hold it. body is the part of the line that
    // tells the kind, read before line is taken; line is the whole line as it would be
    // written, taken when held.
    Verdict offer(std::string_view category, int level, std::string_view body, std::string& line,
                  Clock::time_point now);

    // The held lines whose second is over, each with its count, in the order of their
    // kinds; kinds that are quiet and hold nothing are forgotten.
    std::vector<Line> release(Clock::time_point now);
    // Every held line with its count, whatever its second; then every kind is forgotten,
    // so the next line of any kind is written at once.
    std::vector<Line> release_all();
    // When the earliest held line is due, if any is held.
    std::optional<Clock::time_point> next_release() const;

    // The text with every number (decimal, with its sign, fraction and hexadecimal
    // digits) made one "#"; digits right after a letter, "_" or "." are part of a name.
    static std::string kind_of(std::string_view text);
    // " (N times in the last second)".
    static std::string count_note(uint64_t count);

private:
    struct Kind {
        // Until when a line of the kind is held rather than written.
        Clock::time_point quiet_until;
        uint64_t held = 0;
        int level = 0;
        std::string latest{};
    };

    // Keys are the category, a zero byte, the level, a zero byte and the kind, so the
    // kinds of one source sit together.
    static std::string source_of(std::string_view category, int level);
    size_t kinds_of(std::string const& source) const;
    void forget_quiet(std::string const& source, Clock::time_point now);
    static Line counted(Kind& kind);

    std::map<std::string, Kind> _kinds;
};

}  // namespace utility::logger
