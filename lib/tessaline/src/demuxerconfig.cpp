// How the demuxer module classes read their overlapping keys, each by its own class's rules.
#include "tessaline/demuxerconfig.hpp"

namespace zq::korvalis::tessaline::demuxerconfig {

bool word_flag(ModuleKeys const& keys, char const* key) {
    auto const text = keys.text(key);
    return text == "1" || text == "yes" || text == "true";
}

// Unlike in word_flag, "1" does not switch this on; only yes and true do.
bool shift_flag(ModuleKeys const& keys) {
    auto const text = keys.text("shift_ts", "no");
    return text == "yes" || text == "true";
}

// A set, so a number listed twice counts once.
std::unordered_set<int32_t> programs(ModuleKeys const& keys) {
    auto const numbers = keys.numbers_named<int32_t>("programs");
    return {numbers.begin(), numbers.end()};
}

std::vector<std::string> uri_keys(ModuleKeys const& keys) {
    keys.required_text("uri");
    auto names = keys.names_in("uri");
    // Empty names are dropped, so no caller gets one.
    std::erase(names, "");
    return names;
}

int32_t timeout_ms(ModuleKeys const& keys) {
    // The most whole seconds whose milliseconds fit int32_t: 2147483 gives 2147483000, below the
    // limit 2147483647; one second more would overflow.
    constexpr int32_t max_seconds = 2147483;
    return keys.number<int32_t>("timeout", 0, {0, max_seconds}) * 1000;
}

}  // namespace zq::korvalis::tessaline::demuxerconfig
