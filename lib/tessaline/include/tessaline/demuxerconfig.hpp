#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include <boost/property_tree/ptree.hpp>

// How the demuxer module classes read their keys; the classes read overlapping keys by
// different rules, and each configuration relies on its own class's rules.
namespace zq::korvalis::tessaline::demuxerconfig {

using ptree = boost::property_tree::ptree;

// True exactly for "1", "yes" or "true"; false when the key is missing.
bool word_flag(ptree const& params, char const* key);

// "shift_ts": true exactly for "yes" or "true".
bool shift_flag(ptree const& params);

// The tree's typed boolean: "1" or "true" is true; anything else, or nothing, false.
bool typed_flag(ptree const& params, char const* key);

// "programs", strict: every key wholly a 32-bit integer (sign allowed, no blanks).
std::unordered_set<int32_t> strict_programs(ptree const& params);

// "programs", lenient: every key read up to its first non-digit, blanks and sign allowed.
std::unordered_set<int32_t> lenient_programs(ptree const& params);

// The URLs written as the keys of "uri"'s children, empty keys skipped; the node must exist.
std::vector<std::string> uri_keys(ptree const& params);

// "timeout" in seconds as milliseconds; a missing or malformed value is 0, a value
// outside 0..2147483 seconds a configuration error.
int32_t timeout_ms(ptree const& params);

// Calls set_option(key, value) for every child of "options", in order.
template <class Target>
void apply_options(ptree const& params, Target& target) {
    if (auto options = params.get_child_optional("options"))
        for (auto const& [key, child] : *options)
            target.set_option(key, child.data());
}

}  // namespace zq::korvalis::tessaline::demuxerconfig
