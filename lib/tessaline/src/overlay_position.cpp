// Positions and sizes of pictures drawn over video, in pixels or percent, as configured and sent over HTTP.
#include "tessaline/overlay_position.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

namespace zq::korvalis::tessaline::overlay {

// Turns position text into a number, and that number into pixels. A percentage becomes a fraction,
// so "50%" is read as 0.5, and resolve_position multiplies values from -1 to 1 by the size and
// takes others as pixels. Configuration keys and HTTP parameters share the same reader, but HTTP
// text must first match a stricter form.
std::optional<double> read_position(std::string const& text) {
    bool const percent = !text.empty() && text.back() == '%';
    char const* first = text.data();
    char const* last = text.data() + text.size() - (percent ? 1 : 0);
    if (first != last && *first == '+')
        ++first;
    double value = 0;
    auto const [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last || !std::isfinite(value))
        return std::nullopt;
    return percent ? value / 100 : value;
}

// The form refuses a leading plus, exponents, ".5" and "5.", some of which read_position alone
// would take.
std::optional<double> read_http_position(boost::optional<std::string> const& text) {
    static std::regex const form(R"(-?[0-9]+(\.[0-9]+)?%?)");
    if (!text || !std::regex_match(*text, form))
        return std::nullopt;
    return read_position(*text);
}

// The range is checked before the cast, since casting a double that does not fit an int is
// undefined. Fractions are cut toward zero: -2.7 gives -2.
int clamp_to_int(double value) {
    if (std::isnan(value))
        return 0;
    double const t = std::trunc(value);
    if (t <= std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    if (t >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(t);
}

// For a size of 1920, 0.5 gives 960, 1 gives 1920 and 200 stays 200.
int resolve_position(double value, int size) {
    return clamp_to_int(std::abs(value) <= 1.0 ? value * size : value);
}

// Only a missing key gives the default; text that cannot be read throws.
double position_key(flowassembler::ModuleKeys const& keys, std::string const& key, double def) {
    auto const text = keys.optional_text(key);
    if (!text)
        return def;
    if (auto const value = read_position(*text))
        return *value;
    throw flowassembler::BadKey("key \"" + keys.path_of(key) + "\": value \"" + *text + "\" is not a number");
}

}  // namespace zq::korvalis::tessaline::overlay
