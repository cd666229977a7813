/*
 * Checks how the blocks of a "stream" section are turned into modules and edges. Most tests write
 * the section in a compact form, which parse turns into a property tree, and then run
 * BuildContext::build on it; the callback receives the edges, while the module table and its name
 * index are read from the context afterwards. The context and its params pointers refer into the
 * caller's tree, so that tree has to outlive them. The last test covers show_stream, which prints
 * the edges and leaves its context in the global g_bctx.
 */
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/buildcontext.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;
using boost::property_tree::ptree;

namespace {

// A "stream" section written compactly: elements separated by ";" or by braces, as in
// main { A; @x|y; D } x { B }; each becomes a line of INFO text.
ptree parse(std::string const& compact) {
    std::string info;
    // Characters are replaced without regard to quotes, so a quoted name in a case cannot contain
    // ";" or braces. "main { A; B }" becomes the line "main {", one line each for A and B, and a
    // closing "}".
    for (char c : compact) {
        // INFO treats ";" as the start of a comment, so it must not reach the reader.
        if (c == ';')
            info += '\n';
        else if (c == '{')
            info += "{\n";
        else if (c == '}')
            info += "\n}\n";
        else
            info += c;
    }
    std::istringstream in(info);
    ptree pt;
    boost::property_tree::read_info(in, pt);
    return pt;
}

// The edges the builder reports for a "stream" section, each as "from->to", in order.
std::vector<std::string> edges_of(ptree& stream) {
    std::vector<std::string> edges;
    fa::BuildContext ctx(stream);
    ctx.build([&](fa::ModuleData& a, fa::ModuleData& b) { edges.push_back(a.name + "->" + b.name); });
    return edges;
}

struct GraphCase {
    char const* what;
    char const* stream;
    std::vector<std::string> edges;
};

// In the fan-out case A is joined to the first module of each block, B and C1, and the last of
// each, B and C2, to D. An empty block between two pairs gives 2 x 2 = 4 edges. A name such as
// "#x" is quoted because INFO reads a leading "#" as a directive.
GraphCase const graph_cases[] = {
    {"a block is a chain", "main { A; B; C }", {"A->B", "B->C"}},
    {"a reference fans out and back in",
     "main { A; @x|y; D } x { B } y { C1; C2 }",
     {"A->B", "A->C1", "B->D", "C1->C2", "C2->D"}},
    {"a module named in two blocks is one module", "main { A; B { class Logger } } other { B; C }", {"A->B", "B->C"}},
    {"a class-less name with an empty prefix passes through", "main { A; \"#x\"; B }", {"A->B"}},
    {"a \"Thread\" module passes through", "main { A; T { class Thread }; B }", {"A->B"}},
    {"an explicitly empty class passes through", "main { A; T { class \"\" }; B }", {"A->B"}},
    {"a longer Thread class is a module", "main { A; T { class Thread2 }; B }", {"A->T", "T->B"}},
    {"chained pass-through modules", "main { A; Thread#1; Thread#2; B }", {"A->B"}},
    {"an empty block joins every tail to every head",
     "main { S; @a|b; @e; @c|d } a { A } b { B } e { } c { C } d { D }",
     {"S->A", "S->B", "A->C", "A->D", "B->C", "B->D"}},
    {"a single module has no edge", "main { A }", {}},
    {"a block referenced twice is expanded once",
     "main { A; @x; B } other { C; @x; D } x { X1; X2 }",
     {"A->X1", "C->X1", "X1->X2", "X2->B", "X2->D"}},
    {"every connect block takes effect", "connect { A; B } connect { B; C }", {"A->B", "B->C"}},
    {"of two blocks of one name only the first is chained", "x { P; Q } x { R; S }", {"P->Q"}},
    {"edges are reported by source, then target, in table order",
     "main { C; B; A } other { C; A }",
     {"C->B", "C->A", "B->A"}},
    {"a pass-through module at the start leaves no edge", "main { Thread; A; B }", {"A->B"}},
    {"a block of only pass-through modules connects its neighbours",
     "main { A; @t; B } t { Thread#1; Thread#2 }",
     {"A->B"}},
};

}  // namespace

TEST(GraphBuilder, ExpandsBlocksIntoEdges) {
    for (auto const& tc : graph_cases) {
        ptree stream = parse(tc.stream);
        // Whole vectors are compared, so a repeated edge or a different order fails as well.
        EXPECT_EQ(edges_of(stream), tc.edges) << tc.what;
    }
}

// Without a class key the name is split at "#": "Logger#audio" gives class Logger and suffix
// "audio". With a class key the suffix stays empty, whatever the name holds.
TEST(GraphBuilder, ClassAndSuffixComeFromTheNameUnlessClassIsGiven) {
    ptree stream = parse("main { Logger#audio; A#x { class Logger }; B } other { B#1 { class MonoChecker } }");
    fa::BuildContext ctx(stream);
    // The edges do not matter here, but build calls its callback for each one, so it needs
    // something callable.
    ctx.build([](fa::ModuleData&, fa::ModuleData&) {});
    struct Expect {
        char const* name;
        char const* klass;
        char const* suffix;
    } const expected[] = {
        {"Logger#audio", "Logger", "audio"}, {"A#x", "Logger", ""}, {"B", "B", ""}, {"B#1", "MonoChecker", ""}};
    for (auto const& e : expected) {
        // _module_map gives the index of a name in _modules; at() throws for a missing name
        // instead of adding it.
        auto const& m = ctx._modules.at(ctx._module_map.at(e.name));
        EXPECT_EQ(m.klass, e.klass) << e.name;
        EXPECT_EQ(m.suffix, e.suffix) << e.name;
    }
}

// B is empty in "main" and has content in "other", so its parameters are the second node. A has no
// content anywhere and gets its own empty node, not null.
TEST(GraphBuilder, ParametersAreTheFirstNonEmptySubtreeInsideTheSection) {
    ptree stream = parse("main { A; B } other { B { class Logger; tag t } }");
    fa::BuildContext ctx(stream);
    ctx.build([](fa::ModuleData&, fa::ModuleData&) {});
    auto const& b = ctx._modules.at(ctx._module_map.at("B"));
    ASSERT_NE(b.params, nullptr);
    EXPECT_EQ(b.params, &stream.get_child("other").get_child("B"));
    EXPECT_EQ(ctx._modules.at(ctx._module_map.at("A")).params, &stream.get_child("main").get_child("A"));
}

// Thread passes through and gives A no input edge, so A is still a source. B and C are fed by A,
// and D by B.
TEST(GraphBuilder, SourcesAreTheModulesWithoutInputEdge) {
    ptree stream = parse("main { Thread; A; @x|y } x { B; D } y { C }");
    fa::BuildContext ctx(stream);
    ctx.build([](fa::ModuleData&, fa::ModuleData&) {});
    for (auto const& [name, source] : {std::pair{"A", true}, {"B", false}, {"C", false}, {"D", false}})
        EXPECT_EQ(ctx._modules.at(ctx._module_map.at(name)).is_source(), source) << name;
}

TEST(GraphBuilder, AnEmptyBlockBecomesANumberedPlaceholder) {
    ptree stream = parse("main { A; B; @e; C } e { }");
    fa::BuildContext ctx(stream);
    ctx.build([](fa::ModuleData&, fa::ModuleData&) {});
    // A, B and C take the first three places, and the placeholder for "e" is the fourth, with its
    // index 3 in its name. No node of the tree stands behind it, so params is null.
    ASSERT_EQ(ctx._modules.size(), 4u);
    EXPECT_EQ(ctx._modules[3].name, "NOP#3");
    EXPECT_EQ(ctx._modules[3].klass, "");
    EXPECT_EQ(ctx._modules[3].params, nullptr);
}

TEST(GraphBuilder, AReferenceToAMissingBlockIsAPathError) {
    // The cases are an unknown block, an empty name after "|", a bare "@", and "main.A", which
    // exists as a tree path but is not the name of a block.
    for (char const* stream :
         {"main { A; @zz; B }", "main { A; @x|; B } x { X }", "main { A; @; B }", "main { A; @main.A; B }"}) {
        ptree pt = parse(stream);
        EXPECT_THROW(edges_of(pt), boost::property_tree::ptree_bad_path) << stream;
    }
}

TEST(GraphBuilder, AMissingBlockIsNamedInTheError) {
    ptree stream = parse("main { A; @zz; B }");
    // The exception is caught by hand because its text is compared too.
    try {
        edges_of(stream);
        FAIL() << "no error";
    } catch (boost::property_tree::ptree_bad_path const& e) {
        EXPECT_STREQ(e.what(),
                     "No such node (zz): block \"main\" refers to it in \"@zz\", and the \"stream\" section "
                     "has no block of that name");
    }
}

// A and B give one edge, so the empty function is called and throws.
TEST(GraphBuilder, WithoutEdgeActionTheFirstEdgeFails) {
    ptree stream = parse("main { A; B }");
    fa::BuildContext ctx(stream);
    EXPECT_THROW(ctx.build(fa::callback_type()), boost::bad_function_call);
}

TEST(ShowStream, WritesOneLinePerEdgeBetweenTheFrame) {
    struct Case {
        char const* stream;
        char const* dot;
    } const cases[] = {
        {"main { A }", "digraph stream {\n}\n"},
        {"main { A; T { class Thread }; B }", "digraph stream {\n\"A\" -> \"B\";\n}\n"},
        {"main { \"say \\\"hi\\\"\"; B }", "digraph stream {\n\"say \"hi\"\" -> \"B\";\n}\n"},
    };
    for (auto const& tc : cases) {
        ptree stream = parse(tc.stream);
        std::ostringstream os;
        fa::show_stream(os, stream);
        EXPECT_EQ(os.str(), tc.dot) << tc.stream;
        ASSERT_TRUE(fa::g_bctx);
        EXPECT_EQ(&fa::g_bctx->_ptree, &stream);
        // Printing the graph must not create any filter.
        for (auto const& m : fa::g_bctx->_modules)
            EXPECT_FALSE(m.filter) << m.name;
    }
    // The context is global and refers to a tree local to the loop, so it is cleared before other
    // tests run.
    fa::g_bctx.reset();
}
