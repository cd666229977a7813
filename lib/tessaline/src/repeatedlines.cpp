// Holds back log lines like one written less than a second ago and writes them later as one line with their count.
#include "tessaline/repeatedlines.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zq::korvalis::tessaline {

namespace {

bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_number_part(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == 'x' || c == 'X';
}

}  // namespace

std::string RepeatedLines::kind_of(std::string_view text) {
    std::string kind;
    kind.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool const sign = text[i] == '-' && i + 1 < text.size() && is_digit(text[i + 1]);
        if (!sign && !is_digit(text[i])) {
            kind += text[i++];
            continue;
        }
        for (i += sign; i < text.size() && is_number_part(text[i]);)
            ++i;
        kind += '#';
    }
    return kind;
}

std::vector<RepeatedLines::Line> RepeatedLines::offer(int level, std::string_view text, Clock::time_point now) {
    std::vector<Line> out;
    std::string key = kind_of(text);
    release_ended(key, now, out);
    auto it = _kinds.find(key);
    if (it == _kinds.end()) {
        if (_kinds.size() < kinds_limit)
            _kinds.emplace(std::move(key), Kind{.written = now});
        out.push_back({level, std::string(text)});
        return out;
    }
    Kind& kind = it->second;
    if (now - kind.written < period) {
        kind.level = kind.held++ == 0 ? level : std::min(kind.level, level);
        kind.latest = text;
        kind.latest_at = now;
        return out;
    }
    // This line goes out for itself and for those held since the last one written.
    out.push_back(kind.held == 0 ? Line{level, std::string(text)}
                                 : counted(std::min(kind.level, level), text, kind.held + 1, now - kind.written));
    kind = Kind{.written = now};
    return out;
}

// Kinds whose second is over: what they held goes out, which opens their next second,
// and a kind that held nothing is forgotten, so only kinds seen within the last second
// take room.
void RepeatedLines::release_ended(std::string const& except, Clock::time_point now, std::vector<Line>& out) {
    for (auto it = _kinds.begin(); it != _kinds.end();) {
        Kind& kind = it->second;
        if (now - kind.written < period || it->first == except) {
            ++it;
        } else if (kind.held == 0) {
            it = _kinds.erase(it);
        } else {
            out.push_back(counted(kind.level, kind.latest, kind.held, kind.latest_at - kind.written));
            kind = Kind{.written = now};
            ++it;
        }
    }
}

void RepeatedLines::log(utility::logger::category const& category, int level, std::string_view text) {
    for (auto const& line : offer(level, text, Clock::now()))
        utility::logger::log(category, line.level, line.text);
}

RepeatedLines::Line RepeatedLines::counted(int level, std::string_view text, unsigned count, Clock::duration span) {
    char note[64];
    std::snprintf(note, sizeof note, " (%u %s like it in %.1f s)", count, count == 1 ? "line" : "lines",
                  std::chrono::duration<double>(span).count());
    return {level, std::string(text) + note};
}

}  // namespace zq::korvalis::tessaline
