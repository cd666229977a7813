// The module class table: class names and their factories, listed in
// tessaline/flowassembler_factory.hpp, compiled into a decision tree over the name's
// characters.
#include "tessaline/flowassembler_factory.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace zq::korvalis::tessaline::flowassembler {

namespace {

struct ClassName {
    std::string_view name;
    factory_function factory;
};

#define TESSALINE_CLASS_ENTRY(name) {#name, create_##name},
#define TESSALINE_ALIAS_ENTRY(alias, name) {#alias, create_##name},
constexpr ClassName class_names[] = {TESSALINE_MODULE_CLASSES(TESSALINE_CLASS_ENTRY)
                                         TESSALINE_MODULE_ALIASES(TESSALINE_ALIAS_ENTRY)};
#undef TESSALINE_CLASS_ENTRY
#undef TESSALINE_ALIAS_ENTRY

constexpr size_t node_count() {
    size_t n = 1;
    for (auto const& c : class_names)
        n += c.name.size();
    return n;
}

// One node per distinct prefix of the table's names; the root (node 0) is the empty
// prefix, so a link of 0 means "none".
class DecisionTree {
public:
    constexpr DecisionTree() {
        for (auto const& c : class_names)
            insert(c);
    }

    // The factory of the longest name that is a prefix of klass. The walk stops at the
    // first character no name continues with, so it reads at most as many characters as
    // the longest name has.
    factory_function longest_prefix(std::string_view klass) const {
        factory_function found = nullptr;
        uint16_t at = 0;
        for (char ch : klass) {
            at = child(at, ch);
            if (at == 0)
                break;
            if (_nodes[at].factory)
                found = _nodes[at].factory;
        }
        return found;
    }

private:
    struct Node {
        char ch = 0;
        uint16_t first_child = 0;
        uint16_t next_sibling = 0;
        factory_function factory = nullptr;
    };

    constexpr uint16_t child(uint16_t at, char ch) const {
        for (uint16_t c = _nodes[at].first_child; c != 0; c = _nodes[c].next_sibling)
            if (_nodes[c].ch == ch)
                return c;
        return 0;
    }

    constexpr void insert(ClassName const& c) {
        if (c.name.empty())
            throw std::logic_error("empty module class name");
        uint16_t at = 0;
        for (char ch : c.name) {
            uint16_t next = child(at, ch);
            if (next == 0) {
                next = _used++;
                _nodes[next].ch = ch;
                _nodes[next].next_sibling = _nodes[at].first_child;
                _nodes[at].first_child = next;
            }
            at = next;
        }
        if (_nodes[at].factory)
            throw std::logic_error("module class listed twice");
        _nodes[at].factory = c.factory;
    }

    std::array<Node, node_count()> _nodes{};
    uint16_t _used = 1;
};

static_assert(node_count() <= UINT16_MAX, "module class table too large for 16-bit links");

constexpr DecisionTree decision_tree;

}  // namespace

factory_function lookup_factory(std::string const& klass) {
    return decision_tree.longest_prefix(klass);
}

}  // namespace zq::korvalis::tessaline::flowassembler
