// Strict reading of numbers from HTTP query arguments and path elements.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "utility/http/error.hpp"
#include "utility/http/server.hpp"

// Numbers that come with HTTP commands, as query arguments or path elements. A number is
// taken only when the whole text is one and it lies in the command's range: "12abc", a
// blank, an empty text or a value that does not fit is a bad request, never a wrapped or
// cut value and never an exception that the server would answer 500.
namespace utility::http {

// The number written in text: digits in base (a fraction and an exponent for a floating
// type), after a "-" only; nothing when anything else is there or the value lies outside
// [min, max].
template <class T>
requires std::is_arithmetic_v<T> std::optional<T> whole_number(std::string_view text, T min, T max, int base = 10) {
    T value{};
    std::from_chars_result read;
    if constexpr (std::is_floating_point_v<T>)
        read = std::from_chars(text.data(), text.data() + text.size(), value);
    else
        read = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size())
        return std::nullopt;
    // A NaN fails both comparisons.
    if (!(value >= min && value <= max))
        return std::nullopt;
    return value;
}

// The query argument name as whole_number reads it: nothing when it is absent; a value
// that does not read throws error(400, "Bad Request"), which the server answers.
template <class T>
requires std::is_arithmetic_v<T> std::optional<T> number_arg(Server& server, std::string const& name, T min, T max) {
    auto const text = server.arg(name);
    if (!text)
        return std::nullopt;
    if (auto const value = whole_number<T>(*text, min, max))
        return value;
    throw error(400, "Bad Request");
}

}  // namespace utility::http
