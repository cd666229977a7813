// How the demuxer module classes read their overlapping keys, each by its own class's rules.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessaline/modulekeys.hpp"

// How the demuxer module classes read their keys; the classes read overlapping keys by
// different rules, and each configuration relies on its own class's rules.
namespace zq::korvalis::tessaline::demuxerconfig {

using flowassembler::ModuleKeys;

// True exactly for "1", "yes" or "true"; false when the key is missing.
bool word_flag(ModuleKeys const& keys, char const* key);

// "shift_ts": true exactly for "yes" or "true".
bool shift_flag(ModuleKeys const& keys);

// "programs": every key wholly a 32-bit integer (sign allowed).
std::unordered_set<int32_t> programs(ModuleKeys const& keys);

// The URLs written as the keys of "uri"'s children, empty keys skipped; the node must exist.
std::vector<std::string> uri_keys(ModuleKeys const& keys);

// "timeout" in seconds, 0 to 2147483, as milliseconds; missing is 0.
int32_t timeout_ms(ModuleKeys const& keys);

}  // namespace zq::korvalis::tessaline::demuxerconfig
