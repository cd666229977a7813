// What the warning of an unknown key adds: the keys its module class takes and the nearest of them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zq::korvalis::tessaline::flowassembler {

// The candidate nearest to an unknown key, if one is near: the same key in another case,
// else the closest within a few edits (a letter more, less, changed or two swapped),
// else one that has the key as one of its "_"-separated words, or is one of the key's.
// Placeholders ("<name>") are no candidates.
std::optional<std::string_view> nearest_key(std::string_view key, std::span<std::string_view const> candidates);

// "keys of FileDemuxer: uri, stream_loop, ...; did you mean \"stream_loop\"?" for an
// unknown key of a module of that class; empty for a class the reference lacks.
std::string unknown_key_hint(std::string const& klass, std::string const& key);

}  // namespace zq::korvalis::tessaline::flowassembler
