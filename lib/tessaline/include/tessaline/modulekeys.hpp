// ModuleKeys: how factories read and check a module's keys, naming the key of a wrong value.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "tessaline/factorycontext.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// A present key whose value is wrong; the graph builder names the block and module.
struct BadKey : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The values a number key accepts, both ends included. Floating-point values must also
// be finite.
template <class T>
struct Range {
    T min = std::numeric_limits<T>::lowest();
    T max = std::numeric_limits<T>::max();
};

// Greater than zero: the smallest positive value of T up to its largest.
template <class T>
constexpr Range<T> positive() {
    if constexpr (std::floating_point<T>)
        return {std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::max()};
    else
        return {T{1}, std::numeric_limits<T>::max()};
}

template <class T>
constexpr Range<T> non_negative() {
    return {T{0}, std::numeric_limits<T>::max()};
}

// A segment length in seconds: positive, and short enough that its milliseconds fit the
// 32-bit integers that playlists and servers keep durations in.
template <class T>
constexpr Range<T> segment_seconds() {
    return {positive<T>().min, static_cast<T>(std::numeric_limits<int32_t>::max() / 1000)};
}

// A module's keys read strictly. Every read declares its key; a present key whose value
// does not parse or lies outside its range throws BadKey naming the key, so a wrong value
// never falls back to the default (an absent key does). Made from the factory's context,
// it records the declared keys there, and the graph builder warns about the module's
// other keys. Nested views (a "quality" block, say) name their keys by path.
class ModuleKeys {
public:
    explicit ModuleKeys(FactoryContext const& ctx);
    ModuleKeys(ptree const& tree, std::string path);

    ptree const& tree() const { return *_tree; }

    bool has(std::string const& key) const;

    // Keys the factory reads by other means (an "options" block read item by item).
    void declare(std::initializer_list<char const*> keys) const;

    std::string text(std::string const& key, std::string def = {}) const;
    std::optional<std::string> optional_text(std::string const& key) const;
    // A missing key is a BadKey too.
    std::string required_text(std::string const& key) const;
    // An address a server listens on, as utility::make_listen_sockaddr reads it
    // ("host:port", "tcp:host:port", "unix:path" or "/path"; port 0: any free port). A
    // text it refuses is a BadKey naming why; an absent key gives def and an empty value
    // itself, unchecked.
    std::string listen_address(std::string const& key, std::string def = {}) const;
    std::string required_listen_address(std::string const& key) const;

    template <class T>
    T number(std::string const& key, T def, Range<T> range = {}) const {
        return optional_number<T>(key, range).value_or(def);
    }

    template <class T>
    std::optional<T> optional_number(std::string const& key, Range<T> range = {}) const {
        auto const value = optional_text(key);
        if (!value)
            return std::nullopt;
        return parse_number<T>(key, *value, range);
    }

    template <class T>
    T required_number(std::string const& key, Range<T> range = {}) const {
        return parse_number<T>(key, required_text(key), range);
    }

    // "true", "yes", "on", "enabled" (any case) and "1" are true, other text false, an
    // empty value is absent.
    bool boolean(std::string const& key, bool def) const;
    std::optional<bool> optional_boolean(std::string const& key) const;
    // As boolean, but present without a value gives true.
    bool boolean_flag(std::string const& key, bool def) const;

    // A flag: absent gives def, present without a value gives true, otherwise the value
    // must read as a boolean ("1", "0", "true", "false").
    bool flag(std::string const& key, bool def) const;
    // The tree's own boolean: "1", "0", "true", "false" (blanks around allowed); absent or
    // empty gives def, any other text is a BadKey.
    bool typed_boolean(std::string const& key, bool def) const;

    // A subtree, or null when absent.
    ptree const* child(std::string const& key) const;
    // Every child named key (a repeated block), as nested views.
    std::vector<ModuleKeys> children(std::string const& key) const;
    // The view's own keys in order, each declared: for a module whose keys are values
    // themselves (stream or filter names).
    std::vector<std::string> names() const;
    // The keys of the subtree key in order (absent: none), for lists whose entries are
    // written as keys (stream names, URLs).
    std::vector<std::string> names_in(std::string const& key) const;
    // The same, each read as a number.
    template <class T>
    std::vector<T> numbers_named(std::string const& key, Range<T> range = {}) const {
        std::vector<T> out;
        for (auto const& name : names_in(key))
            out.push_back(parse_number<T>(key, name, range));
        return out;
    }

    // The text read as a number of key, as number reads it.
    template <class T>
    T parse_number(std::string const& key, std::string const& value, Range<T> range = {}) const;

    // The name of a key below this view, as an error names it.
    std::string path_of(std::string const& key) const;

private:
    [[noreturn]] void bad(std::string const& key, std::string const& value, char const* why) const;
    void note(std::string const& key) const;

    bool typed(std::string const& key, std::string const& value) const;

    ptree const* _tree;
    std::string _path;
    std::set<std::string>* _declared = nullptr;  // the context's record, top level only
};

template <class T>
T ModuleKeys::parse_number(std::string const& key, std::string const& value, Range<T> range) const {
    auto first = value.data();
    auto last = value.data() + value.size();
    while (first != last && (*first == ' ' || *first == '\t'))
        ++first;
    while (last != first && (last[-1] == ' ' || last[-1] == '\t'))
        --last;
    if (first != last && *first == '+')
        ++first;
    T parsed{};
    auto const [end, ec] = std::from_chars(first, last, parsed);
    if (ec == std::errc::result_out_of_range)
        bad(key, value, "is out of range");
    if (ec != std::errc() || end != last || first == last)
        bad(key, value, "is not a number");
    if constexpr (std::floating_point<T>)
        if (!std::isfinite(parsed))
            bad(key, value, "is not finite");
    if (parsed < range.min || parsed > range.max)
        bad(key, value, "is out of range");
    return parsed;
}

}  // namespace zq::korvalis::tessaline::flowassembler
