// Character classes and the argument-list machine shared by the HTTP parsers.
#pragma once

// Character classes and the argument-list machine shared by the HTTP grammars. Every
// class is plain ASCII, independent of the locale.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utility::http::grammar {

constexpr bool is_digit(unsigned char c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr bool is_alpha(unsigned char c) noexcept {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_alnum(unsigned char c) noexcept {
    return is_alpha(c) || is_digit(c);
}
constexpr bool is_visible(unsigned char c) noexcept {
    return c >= 0x21 && c <= 0x7e;
}
constexpr bool is_ws(unsigned char c) noexcept {
    return c == ' ' || c == '\t';
}
constexpr bool is_hex(unsigned char c) noexcept {
    return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr unsigned hex_value(unsigned char c) noexcept {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr unsigned char to_lower(unsigned char c) noexcept {
    return is_alpha(c) ? c | 0x20 : c;
}

// A token character of HTTP: a letter, a digit or one of ! # $ % & ' * + - . ^ _ ` | ~
constexpr bool is_tchar(unsigned char c) noexcept {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) noexcept;
bool icontains(std::string_view text, std::string_view word) noexcept;

// Headers whose values are never written to a log: Authorization, Proxy-Authorization, Cookie.
bool is_credential(std::string_view name) noexcept;

using ArgList = std::vector<std::pair<std::string, std::string>>;

// The machine of a name=value&name=value list. States: 1 the start of a name, 0 the
// error state, 7 inside a value (the only accepting state), the others inside a name
// or a percent escape. A pair is appended at the first byte of its name.
namespace args {
constexpr int error = 0;
constexpr int name_start = 1;
constexpr int value = 7;

// One byte of the list; returns the new state.
int step(int cs, uint16_t& esc, ArgList& out, unsigned char c);
}  // namespace args

}  // namespace utility::http::grammar
