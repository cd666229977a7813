#include "tessaline/demuxerconfig.hpp"

#include <stdexcept>

#include <boost/lexical_cast.hpp>

namespace zq::korvalis::tessaline::demuxerconfig {

bool word_flag(ptree const& params, char const* key) {
    auto const text = params.get<std::string>(key, "");
    return text == "1" || text == "yes" || text == "true";
}

bool shift_flag(ptree const& params) {
    auto const text = params.get<std::string>("shift_ts", "no");
    return text == "yes" || text == "true";
}

bool typed_flag(ptree const& params, char const* key) {
    return params.get_optional<bool>(key).value_or(false);
}

std::unordered_set<int32_t> strict_programs(ptree const& params) {
    std::unordered_set<int32_t> out;
    if (auto programs = params.get_child_optional("programs"))
        for (auto const& child : *programs)
            out.insert(boost::lexical_cast<int32_t>(child.first));
    return out;
}

std::unordered_set<int32_t> lenient_programs(ptree const& params) {
    std::unordered_set<int32_t> out;
    if (auto programs = params.get_child_optional("programs"))
        for (auto const& child : *programs)
            out.insert(std::stoi(child.first));
    return out;
}

std::vector<std::string> uri_keys(ptree const& params) {
    std::vector<std::string> out;
    for (auto const& child : params.get_child("uri"))
        if (!child.first.empty())
            out.push_back(child.first);
    return out;
}

int32_t timeout_ms(ptree const& params) {
    constexpr int max_seconds = 2147483;
    int const seconds = params.get_optional<int>("timeout").value_or(0);
    if (seconds < 0 || seconds > max_seconds)
        throw std::invalid_argument("timeout must be 0 to " + std::to_string(max_seconds) + " seconds, not " +
                                    std::to_string(seconds));
    return seconds * 1000;
}

}  // namespace zq::korvalis::tessaline::demuxerconfig
