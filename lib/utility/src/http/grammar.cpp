// The case-blind comparisons and the argument-list machine of the HTTP grammars.
#include "grammar.hpp"

namespace utility::http::grammar {

// Compares ASCII text without regard to letter case and decodes name=value lists one byte at a
// time. The list machine keeps nothing itself: its caller holds the state, the pending escape
// digit and the output list between bytes, so a list may be split anywhere, even inside an escape.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i != a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i]))
            return false;
    return true;
}

bool icontains(std::string_view text, std::string_view word) noexcept {
    // The sum avoids the unsigned wrap that a subtraction would give when word is longer than
    // text. An empty word is found in every text.
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (iequals(text.substr(i, word.size()), word))
            return true;
    return false;
}

bool is_credential(std::string_view name) noexcept {
    return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie");
}

namespace args {

namespace {

// Each esc2 state must be its esc1 state plus one, because step() moves between them with cs + 1.
constexpr int name = 2;
constexpr int name_esc1 = 3;
constexpr int name_esc2 = 4;
constexpr int value_esc1 = 5;
constexpr int value_esc2 = 6;

// A byte that stands for itself or for a blank; # % & ? never do, nor = in a name.
bool plain(unsigned char c, bool in_name) noexcept {
    if (c < 0x20 || c > 0x7e)
        return false;
    return c != '#' && c != '%' && c != '&' && c != '?' && !(in_name && c == '=');
}

char decoded(unsigned char c) noexcept {
    return c == '+' ? ' ' : static_cast<char>(c);
}

}  // namespace

// Extends the last pair of out, which must therefore stay untouched between bytes. "a=b=c" gives
// the value "b=c", while "a&b=1" fails at the "&" because a name must be followed by "=".
int step(int cs, uint16_t& esc, ArgList& out, unsigned char c) {
    switch (cs) {
        case name_start:
            if (c == '%') {
                // The pair is added before its first byte is decoded, so the escape states find it
                // at the back of out.
                out.emplace_back();
                return name_esc1;
            }
            if (!plain(c, true))
                return error;
            out.emplace_back();
            out.back().first += decoded(c);
            return name;
        case name:
            if (c == '=')
                return value;
            if (c == '%')
                return name_esc1;
            if (!plain(c, true))
                return error;
            out.back().first += decoded(c);
            return name;
        case value:
            if (c == '&')
                return name_start;
            if (c == '%')
                return value_esc1;
            if (!plain(c, false))
                return error;
            out.back().second += decoded(c);
            return value;
        case name_esc1:
        case value_esc1:
            if (!is_hex(c))
                return error;
            esc = static_cast<uint16_t>(hex_value(c));
            return cs + 1;
        case name_esc2:
        case value_esc2: {
            if (!is_hex(c))
                return error;
            // For "%2F" esc holds 2 and the result is 2 * 16 + 15 = 47, a slash. Escaped bytes
            // skip plain(), so "%26" puts an "&" into a value without ending it.
            const char byte = static_cast<char>(esc * 16 + hex_value(c));
            (cs == name_esc2 ? out.back().first : out.back().second) += byte;
            return cs == name_esc2 ? name : value;
        }
        default:
            return error;
    }
}

}  // namespace args

}  // namespace utility::http::grammar
