// Limits of outside documents: length, nesting and values, measured as the readers would
// nest, before any reader recurses.
#include "tessaline/documentlimits.hpp"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratchdir.hpp"

namespace docs = zq::korvalis::tessaline::documents;
namespace fs = std::filesystem;

namespace {

// Stands in for the length and value limits while depth is probed. It has to exceed what any
// probed text needs, or depth_of would be refused at each depth and never return.
constexpr size_t unlimited = 1 << 30;

using Check = void (*)(std::string_view, docs::Limits const&);

// The smallest depth limit the text passes.
size_t depth_of(Check check, std::string const& text) {
    // Tries 0, 1, 2 and so on until the check stops refusing, so the result is exact: a text of
    // depth 4 is refused at 0 to 3 and passes at 4.
    for (size_t depth = 0;; ++depth) {
        try {
            check(text, {unlimited, depth, unlimited});
            return depth;
        } catch (docs::Refused const&) {
        }
    }
}

// Gives the refusal's message, or an empty string when the text passes, so one comparison covers
// both outcomes.
std::string refusal(Check check, std::string const& text, docs::Limits const& limits) {
    try {
        check(text, limits);
    } catch (docs::Refused const& e) {
        return e.what();
    }
    return "";
}

struct DepthCase {
    char const* what;
    std::string text;
    size_t depth;
};

TEST(DocumentLimits, JsonNestsByItsBracketsOutsideStrings) {
    for (auto const& c : {
             // Depth is the most brackets open at once: in the third case the object, the outer
             // array, [2, ...] and [3] make 4. Closings that match nothing must not take the count
             // below zero, or the [1] after them would measure less than 1.
             DepthCase{"a scalar", "5", 0},
             DepthCase{"an object", "{\"a\": 1}", 1},
             DepthCase{"arrays in an object", "{\"a\": [[1], [2, [3]]]}", 4},
             DepthCase{"brackets in a string", "{\"a\": \"[[[{{{\"}", 1},
             DepthCase{"an escaped quote", "[\"\\\"[[[\", [1]]", 2},
             DepthCase{"closings that open nothing", "]]]}}}[1]", 1},
             DepthCase{"deep", std::string(1000, '[') + std::string(1000, ']'), 1000},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(depth_of(docs::check_json, c.text), c.depth);
    }
}

TEST(DocumentLimits, XmlNestsByTheElementsTheReaderOpens) {
    // A self-closing tag adds no level, so <tv/> is 0 and <tv><a/></tv> is 1. Markup inside
    // attribute values, comments, CDATA, instructions and the doctype must not count. The NUL case
    // passes an explicit length, as a string built from the bare literal would already end at the
    // NUL.
    for (auto const& c : {
             DepthCase{"one element", "<tv/>", 0},
             DepthCase{"elements in elements", "<tv><p><t>x</t></p><p/></tv>", 3},
             DepthCase{"siblings", "<tv><a></a><a></a><a></a></tv>", 2},
             DepthCase{"attribute values with brackets", "<tv a=\"<b><c>\" d='>'><e/></tv>", 1},
             DepthCase{"a comment", "<tv><!-- <a><b><c> --></tv>", 1},
             DepthCase{"CDATA", "<tv><![CDATA[<a><b>]]></tv>", 1},
             DepthCase{"a declaration and an instruction", "<?xml version=\"1.0\"?><?pi <a><b>?><tv/>", 0},
             DepthCase{"a doctype with a subset", "<!DOCTYPE tv [<!ELEMENT a (b)> <!ENTITY x \"<c>\">]><tv><a/></tv>",
                       1},
             DepthCase{"another declaration", "<!ELEMENT a><tv/>", 0},
             DepthCase{"text with closing brackets", "<tv>a > b</tv>", 1},
             DepthCase{"a NUL ends the text", std::string("<tv>\0<a><b><c>", 13), 1},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(depth_of(docs::check_xml, c.text), c.depth);
    }
    // The tags are never closed: depth has to be counted as elements open, without waiting for a
    // matching end.
    std::string deep;
    for (int i = 0; i < 1000; ++i)
        deep += "<a x='1'>";
    EXPECT_EQ(depth_of(docs::check_xml, deep), 1000u);
}

// The elements on the longest path of the tree the reader builds.
size_t tree_depth(boost::property_tree::ptree const& tree) {
    // Boost keeps attributes and comments under keys such as <xmlattr> and <xmlcomment>, which are
    // not elements and are skipped. A tree without elements gives 0, and <tv><p/></tv> gives 2.
    size_t depth = 0;
    for (auto const& [key, child] : tree)
        if (!key.starts_with("<xml"))
            depth = std::max(depth, 1 + tree_depth(child));
    return depth;
}

// The reader opens the measured elements; the tree has the innermost, empty ones too.
TEST(DocumentLimits, XmlDepthBoundsTheTreeRead) {
    for (std::string const text : {
             "<tv><p><t>x</t></p><p/></tv>",
             "<?xml version=\"1.0\"?><!DOCTYPE tv [<!ENTITY x \"<c>\">]><tv a=\"<b>\"><!-- <d> "
             "--><e><![CDATA[<f>]]></e></tv>",
             "<tv>a > b<c>d<e/>f</c></tv>",
         }) {
        SCOPED_TRACE(text);
        boost::property_tree::ptree tree;
        std::istringstream in(text);
        boost::property_tree::read_xml(in, tree);
        // The one level of slack is for a self-closing innermost element: in the third text tv, c
        // and e make a tree of 3, while the check measures 2.
        EXPECT_LE(tree_depth(tree), depth_of(docs::check_xml, text) + 1);
        EXPECT_GE(tree_depth(tree), depth_of(docs::check_xml, text));
    }
}

TEST(DocumentLimits, EachLimitIsNamedWhenPassed) {
    // The limits are given as length, depth and values. This text has 9 bytes, so 8 refuses it,
    // and the same text passes below with 9: a limit is the largest size allowed.
    EXPECT_EQ(refusal(docs::check_json, "[1, 2, 3]", {8, 4, 10}), "document longer than 8 bytes");
    EXPECT_EQ(refusal(docs::check_json, "[[[[[1]]]]]", {100, 4, 10}), "document nested deeper than 4 levels");
    EXPECT_EQ(refusal(docs::check_json, "[1, 2, 3, 4, 5]", {100, 4, 4}), "document of more than 4 values");
    EXPECT_EQ(refusal(docs::check_json, "[1, 2, 3]", {9, 1, 4}), "");
    EXPECT_EQ(refusal(docs::check_xml, "<tv><a/><a/></tv>", {16, 4, 100}), "document longer than 16 bytes");
    EXPECT_EQ(refusal(docs::check_xml, "<tv><a><a></a></a></tv>", {100, 2, 100}),
              "document nested deeper than 2 levels");
    // An element counts itself, its attribute list and the text after it, and each
    // attribute one more.
    EXPECT_EQ(refusal(docs::check_xml, "<tv a='1' b='2'/>", {100, 2, 4}), "document of more than 4 values");
    // One attribute brings the element to 3 + 1 = 4, exactly the limit, where the two attributes
    // above made 5.
    EXPECT_EQ(refusal(docs::check_xml, "<tv a='1'/>", {100, 2, 4}), "");
}

class DocumentFile : public ::testing::Test {
protected:
    // Must stay declared before dir, which is initialized from it. It also keeps the folder for as
    // long as the test runs.
    tessaline_test::ScratchDir scratch{"tessaline-docs"};
    fs::path dir = scratch.path;
};

TEST_F(DocumentFile, AFileIsReadUpToItsLimitAndNoFurther) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "doc") << std::string(100000, 'x');
    EXPECT_EQ(docs::read_file((dir / "doc").string(), 100000).size(), 100000u);
    try {
        docs::read_file((dir / "doc").string(), 99999);
        ADD_FAILURE() << "a file beyond its limit is read";
    } catch (docs::Refused const& e) {
        EXPECT_STREQ(e.what(), "document longer than 99999 bytes");
    }
    EXPECT_THROW(docs::read_file((dir / "none").string(), 10), std::runtime_error);
}

TEST(DocumentLimits, AStreamIsMeasuredWhereItStandsAndLeftThere) {
    // Length is counted from the read position: after one get, 5 of the 6 bytes remain and a limit
    // of 5 passes. After the next, "cdef" is 4 bytes and 3 refuses it. The position must survive a
    // refusal too, hence the 'c' that follows.
    std::istringstream in("abcdef");
    in.get();
    EXPECT_NO_THROW(docs::check_length(in, 5));
    EXPECT_EQ(in.get(), 'b');
    EXPECT_THROW(docs::check_length(in, 3), docs::Refused);
    EXPECT_EQ(in.get(), 'c');
    std::istringstream stream(std::string(70000, 'y'));
    EXPECT_EQ(docs::read_stream(stream, 70000).size(), 70000u);
    std::istringstream longer(std::string(70001, 'y'));
    EXPECT_THROW(docs::read_stream(longer, 70000), docs::Refused);
}

}  // namespace
