// LineLimiter: keeps a flood of like log lines down to one line a second for each kind, with a count.
#include "utility/linelimiter.hpp"

#include <cctype>

namespace utility::logger {

namespace {

// Groups log lines by source and by their text with the numbers taken out, and thins out repeats.
// offer lets the first line of a kind through and holds the later ones, keeping just the latest
// text and a count. release, called with the current time, gives back the held lines whose period
// is over, and next_release tells when that is next due. The state is in _kinds, whose sorted keys
// start with the source, so that the kinds of one source lie side by side.
bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_name_part(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
}

// Hex letters and x count once a number has begun with a digit, so 0x1f becomes one mark.
bool is_number_part(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == 'x' || c == 'X';
}

}  // namespace

// Numbers turn into '#' so that lines differing only in them share a kind: "fd=12 took 3.5" gives
// "fd=# took #", while "sha256" stays as it is.
std::string LineLimiter::kind_of(std::string_view text) {
    std::string kind;
    kind.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char const c = text[i];
        bool const after_name = i > 0 && (is_name_part(text[i - 1]) || is_digit(text[i - 1]));
        if (is_digit(c) && after_name) {
            // A name keeps its digits.
            while (i < text.size() && (is_name_part(text[i]) || is_digit(text[i])))
                kind += text[i++];
            continue;
        }
        // A minus after a name or digit is a separator: "1-2" gives "#-#", but " -2" gives " #".
        bool const sign = c == '-' && !after_name && i + 1 < text.size() && is_digit(text[i + 1]);
        if (!sign && !is_digit(c)) {
            kind += c;
            ++i;
            continue;
        }
        // A dot belongs to the number only before another digit, so a full stop at the end of a
        // sentence stays.
        for (i += sign; i < text.size() &&
                        (is_number_part(text[i]) || (text[i] == '.' && i + 1 < text.size() && is_digit(text[i + 1])));)
            ++i;
        kind += '#';
    }
    return kind;
}

std::string LineLimiter::count_note(uint64_t count) {
    return " (" + std::to_string(count) + " times in the last second)";
}

// The zero bytes end both parts, so the prefix for "net" does not also match the keys of "net2".
std::string LineLimiter::source_of(std::string_view category, int level) {
    std::string source(category);
    source += '\0';
    source += std::to_string(level);
    source += '\0';
    return source;
}

size_t LineLimiter::kinds_of(std::string const& source) const {
    size_t n = 0;
    for (auto it = _kinds.lower_bound(source); it != _kinds.end() && it->first.starts_with(source); ++it)
        ++n;
    return n;
}

void LineLimiter::forget_quiet(std::string const& source, Clock::time_point now) {
    // Kinds with held lines stay, as their count has still to be given out.
    for (auto it = _kinds.lower_bound(source); it != _kinds.end() && it->first.starts_with(source);)
        it = it->second.held == 0 && now >= it->second.quiet_until ? _kinds.erase(it) : std::next(it);
}

LineLimiter::Verdict LineLimiter::offer(std::string_view category, int level, std::string_view body, std::string& line,
                                        Clock::time_point now) {
    std::string const source = source_of(category, level);
    std::string key = source + kind_of(body);
    auto it = _kinds.find(key);
    // Room is made only when a new kind would pass the limit; if none can be forgotten, the line
    // joins one shared overflow kind.
    if (it == _kinds.end() && kinds_of(source) >= kinds_per_source) {
        forget_quiet(source, now);
        if (kinds_of(source) >= kinds_per_source) {
            // The zero byte sorts before any kind's text: no kind has this key.
            key = source + '\0';
            it = _kinds.find(key);
        }
    }
    if (it == _kinds.end()) {
        _kinds.emplace(std::move(key), Kind{.quiet_until = now + period});
        return Verdict::write;
    }
    Kind& kind = it->second;
    // Once lines are held, a new one joins them even after the period, until release has given out
    // the count.
    if (kind.held == 0 && now >= kind.quiet_until) {
        kind.quiet_until = now + period;
        return Verdict::write;
    }
    // The caller's line is moved from here on; with Verdict::write it is left untouched.
    kind.latest = std::move(line);
    kind.level = level;
    // hold_first marks the moment at which next_release starts to take this kind into account.
    return ++kind.held == 1 ? Verdict::hold_first : Verdict::hold;
}

LineLimiter::Line LineLimiter::counted(Kind& kind) {
    std::string text = std::move(kind.latest);
    bool const newline = text.ends_with('\n');
    // The note goes before the newline: "x\n" held 3 times ends as "x (3 times in the last
    // second)\n".
    if (newline)
        text.pop_back();
    text += count_note(kind.held);
    if (newline)
        text += '\n';
    kind.held = 0;
    kind.latest.clear();
    return {kind.level, std::move(text)};
}

std::vector<LineLimiter::Line> LineLimiter::release(Clock::time_point now) {
    std::vector<Line> out;
    for (auto it = _kinds.begin(); it != _kinds.end();) {
        Kind& kind = it->second;
        if (now < kind.quiet_until) {
            ++it;
        } else if (kind.held == 0) {
            it = _kinds.erase(it);
        } else {
            out.push_back(counted(kind));
            // Giving out a count opens a new quiet period; a kind that stays silent through it is
            // erased by a later release.
            kind.quiet_until = now + period;
            ++it;
        }
    }
    return out;
}

std::vector<LineLimiter::Line> LineLimiter::release_all() {
    std::vector<Line> out;
    // Ignores the quiet periods, so no held count is lost when the table is cleared.
    for (auto& [key, kind] : _kinds)
        if (kind.held != 0)
            out.push_back(counted(kind));
    _kinds.clear();
    return out;
}

// Empty when nothing is held, so there is no time to wait for.
std::optional<LineLimiter::Clock::time_point> LineLimiter::next_release() const {
    std::optional<Clock::time_point> next;
    for (auto const& [key, kind] : _kinds)
        if (kind.held != 0 && (!next || kind.quiet_until < *next))
            next = kind.quiet_until;
    return next;
}

}  // namespace utility::logger
