// ModuleKeys: how factories read and check a module's keys, naming the key of a wrong value.
#include "tessaline/modulekeys.hpp"

#include "tessaline/fautils.hpp"
#include "utility/sockaddr.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Reads a module's keys from a property tree, turning them into text, booleans, listen addresses
// or views of subtrees. Lookups go through optional_text(), child() or their own search of the
// tree, and each notes the key it asks for in the declared set, if there is one. Wrong values end
// in bad(), which throws BadKey with the key's full path. This empty tree stands in when a factory
// context has no parameters, so lookups need no null check.
ptree const no_keys;

}  // namespace

ModuleKeys::ModuleKeys(FactoryContext const& ctx)
    : _tree(ctx.params ? ctx.params : &no_keys), _declared(ctx.declared_keys) {}

ModuleKeys::ModuleKeys(ptree const& tree, std::string path) : _tree(&tree), _path(std::move(path)) {}

// With path "outputs" and key "url" this gives "outputs.url"; a view with an empty path gives just
// "url".
std::string ModuleKeys::path_of(std::string const& key) const {
    return _path.empty() ? key : _path + "." + key;
}

void ModuleKeys::note(std::string const& key) const {
    if (_declared)
        _declared->insert(key);
}

void ModuleKeys::declare(std::initializer_list<char const*> keys) const {
    for (char const* key : keys)
        note(key);
}

// Always throws; typed() relies on this, as it has no return after calling it.
void ModuleKeys::bad(std::string const& key, std::string const& value, char const* why) const {
    throw BadKey("key \"" + path_of(key) + "\": value \"" + value + "\" " + why);
}

// The key is noted before the search, so asking for an absent key declares it too. The search
// compares direct children by their whole name, so a dot in the key does not descend into a
// subtree.
bool ModuleKeys::has(std::string const& key) const {
    note(key);
    return _tree->find(key) != _tree->not_found();
}

std::optional<std::string> ModuleKeys::optional_text(std::string const& key) const {
    note(key);
    auto const it = _tree->find(key);
    if (it == _tree->not_found())
        return std::nullopt;
    return it->second.data();
}

std::string ModuleKeys::text(std::string const& key, std::string def) const {
    return optional_text(key).value_or(std::move(def));
}

std::string ModuleKeys::required_text(std::string const& key) const {
    if (auto value = optional_text(key))
        return *value;
    throw BadKey("key \"" + path_of(key) + "\" is missing");
}

// The default is returned unchecked; only a non-empty configured value is parsed. The parsed
// address is discarded, since the call serves only to reject bad text early with the key named.
std::string ModuleKeys::listen_address(std::string const& key, std::string def) const {
    auto value = optional_text(key);
    if (!value)
        return def;
    // Empty has the server's own meaning (no listener, or its own error).
    if (value->empty())
        return *value;
    try {
        utility::make_listen_sockaddr(*value);
    } catch (std::exception const& e) {
        // Without a colon the parser's text is the value itself.
        std::string const why = e.what() == *value ? "no port" : e.what();
        bad(key, *value, ("is no address to listen on (" + why + ")").c_str());
    }
    return *value;
}

std::string ModuleKeys::required_listen_address(std::string const& key) const {
    // Called only for its exception on a missing key; an empty value still passes.
    required_text(key);
    return listen_address(key);
}

// Text that is no boolean gives the same empty result as an absent key, so boolean() then returns
// its default.
std::optional<bool> ModuleKeys::optional_boolean(std::string const& key) const {
    auto const value = optional_text(key);
    if (!value)
        return std::nullopt;
    auto const parsed = BoolTranslator().get_value(*value);
    return parsed ? std::optional<bool>(*parsed) : std::nullopt;
}

bool ModuleKeys::boolean(std::string const& key, bool def) const {
    return optional_boolean(key).value_or(def);
}

// Three outcomes: absent gives the default, present but empty gives true, and unreadable text
// gives false whatever the default is.
bool ModuleKeys::boolean_flag(std::string const& key, bool def) const {
    auto const value = optional_text(key);
    if (!value)
        return def;
    return value->empty() || BoolTranslator().get_value(*value).value_or(false);
}

bool ModuleKeys::typed(std::string const& key, std::string const& value) const {
    if (auto parsed = ptree(value).get_value_optional<bool>())
        return *parsed;
    bad(key, value, "is not a boolean");
}

// Like boolean_flag(), an empty value means true, but unreadable text throws instead of counting
// as false.
bool ModuleKeys::flag(std::string const& key, bool def) const {
    auto const value = optional_text(key);
    if (!value)
        return def;
    return value->empty() || typed(key, *value);
}

// Here an empty value means the default, unlike flag(): with def false, an empty key gives false
// here and true there.
bool ModuleKeys::typed_boolean(std::string const& key, bool def) const {
    auto const value = optional_text(key);
    return !value || value->empty() ? def : typed(key, *value);
}

ptree const* ModuleKeys::child(std::string const& key) const {
    note(key);
    auto const it = _tree->find(key);
    return it == _tree->not_found() ? nullptr : &it->second;
}

// Notes each name it returns, so after this call every key present in the tree counts as declared.
std::vector<std::string> ModuleKeys::names() const {
    std::vector<std::string> out;
    for (auto const& [name, value] : *_tree) {
        note(name);
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> ModuleKeys::names_in(std::string const& key) const {
    std::vector<std::string> out;
    if (auto const* list = child(key))
        for (auto const& entry : *list)
            out.push_back(entry.first);
    return out;
}

// A key may occur several times; each occurrence gets its own view in tree order, and they all
// share one path in error messages.
std::vector<ModuleKeys> ModuleKeys::children(std::string const& key) const {
    note(key);
    std::vector<ModuleKeys> views;
    for (auto const& [name, subtree] : *_tree)
        if (name == key)
            views.emplace_back(subtree, path_of(key));
    return views;
}

}  // namespace zq::korvalis::tessaline::flowassembler
