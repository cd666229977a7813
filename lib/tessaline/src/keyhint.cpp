// What the warning of an unknown key adds: the keys its module class takes and the nearest of them.
#include "tessaline/keyhint.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeytable.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Builds the text that helps a user correct a mistyped key. unknown_key_hint gathers the keys
// documented for the class and those common to all modules, lists them, and asks nearest_key for a
// suggestion. That tries three tests in turn, from strict to loose: equal but for case, few edits,
// and a shared whole word. Placeholder keys, which start with '<', can be listed but are not
// suggested.
bool is_placeholder(std::string_view key) {
    return key.starts_with('<');
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool same_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Edits from a to b: a character inserted, deleted or changed, or two neighbours swapped.
size_t edits(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits from the first i characters of a to the first j of b; row and
    // column 0 stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t const change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap counts as one edit: "ab" to "ba" takes d[0][0] + 1 = 1, where two changes
            // would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Whether word is one of the "_"-separated words of key.
bool has_word(std::string_view key, std::string_view word) {
    if (word.empty())
        return false;
    // The search goes on after a hit inside a longer word: for "id" in "idle_id" the hit at 0 is
    // followed by 'l', and the one at 5 counts.
    for (size_t at = key.find(word); at != std::string_view::npos; at = key.find(word, at + 1)) {
        bool const starts = at == 0 || key[at - 1] == '_';
        bool const ends = at + word.size() == key.size() || key[at + word.size()] == '_';
        if (starts && ends)
            return true;
    }
    return false;
}

}  // namespace

// The result views a candidate's characters, so it is valid only as long as they are.
std::optional<std::string_view> nearest_key(std::string_view key, std::span<std::string_view const> candidates) {
    std::vector<std::string_view> names;
    for (auto c : candidates)
        if (!is_placeholder(c) && c != key)
            names.push_back(c);
    for (auto c : names)
        if (same_but_case(c, key))
            return c;
    // A third of the key's length, at least one: "strem_loop" is near "stream_loop",
    // "id" is not near "fd".
    size_t const allowed = std::max<size_t>(1, key.size() / 3);
    std::optional<std::string_view> best;
    // One above the limit, so the strict comparison below accepts exactly the allowed number of
    // edits. On a tie the earlier candidate stays.
    size_t best_edits = allowed + 1;
    for (auto c : names)
        if (size_t const e = edits(key, c); e < best_edits) {
            best = c;
            best_edits = e;
        }
    if (best)
        return best;
    // Catches shortened keys too far off in edits: "loop" is 7 edits from "stream_loop" with 1
    // allowed, but is one of its words.
    for (auto c : names)
        if (has_word(c, key) || has_word(key, c))
            return c;
    return std::nullopt;
}

// Gives an empty string when the class has no documented keys.
std::string unknown_key_hint(std::string const& klass, std::string const& key) {
    DocumentedKeys const* entry = documented_keys(lookup_factory(klass));
    if (!entry)
        return {};
    std::vector<std::string_view> keys(entry->keys.begin(), entry->keys.end());
    // Common keys the class documents itself are not listed twice, and "class" is left out.
    for (auto common : keys_of_every_module())
        if (common != "class" && std::find(keys.begin(), keys.end(), common) == keys.end())
            keys.push_back(common);
    std::string text = "keys of " + std::string(entry->name) + ": ";
    for (size_t i = 0; i < keys.size(); ++i)
        text += (i ? ", " : "") + std::string(keys[i]);
    if (auto const near = nearest_key(key, keys))
        text += "; did you mean \"" + std::string(*near) + "\"?";
    return text;
}

}  // namespace zq::korvalis::tessaline::flowassembler
