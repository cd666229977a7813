/*
 * Checks the limits put on configuration text before it is parsed: nesting depth, number of values
 * and length in bytes. Helpers generate INFO or JSON text of an exact depth, and check_info and
 * check_json pass it to the two checkers under fixed file names, which then appear in the expected
 * messages. error_of turns a refusal into its text for comparison. Some tests write a temporary
 * file to show that included text counts too, and others go through read_ptree, which must apply
 * the same limits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tessaline/confignesting.hpp"
#include "tessaline/flowassembler.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;
namespace fs = std::filesystem;

namespace {

// depth blocks "a { ... }" inside "stream", one per line.
std::string info_nested(size_t depth, std::string const& inner = "") {
    std::string text = "stream {\n";
    // Counting starts at 1 because "stream" is the first level: depth 3 gives "stream" and two "a"
    // blocks. With one block per line, the line number equals the depth.
    for (size_t i = 1; i < depth; ++i)
        text += "a {\n";
    text += inner;
    for (size_t i = 0; i < depth; ++i)
        text += "}\n";
    return text;
}

// n + 1 JSON objects, each but the outermost the value of "a".
std::string json_chain(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += "{\"a\": ";
    return text + "{}" + std::string(n, '}');
}

// depth levels below the document, the first "stream".
std::string json_nested(size_t depth) {
    // depth must be at least 1, since the subtraction is unsigned. The document's own object is
    // not counted, so depth 2 writes three objects.
    return "{\"stream\": " + json_chain(depth - 1) + "}";
}

void check_info(std::string const& text) {
    std::istringstream in(text);
    fa::check_info_nesting(in, "job.info");
}

void check_json(std::string const& text) {
    std::istringstream in(text);
    fa::check_json_nesting(in, "job.json");
}

// An accepted text gives an empty string; exceptions other than ConfigError pass through to the
// test.
std::string error_of(void (*check)(std::string const&), std::string const& text) {
    try {
        check(text);
    } catch (fa::ConfigError const& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ConfigNesting, InfoBlocksUpToTheLimitAreAccepted) {
    EXPECT_NO_THROW(check_info(info_nested(fa::max_nesting)));
    EXPECT_THROW(check_info(info_nested(fa::max_nesting + 1)), fa::ConfigError);
    EXPECT_NO_THROW(check_json(json_nested(fa::max_nesting)));
    EXPECT_THROW(check_json(json_nested(fa::max_nesting + 1)), fa::ConfigError);
}

TEST(ConfigNesting, OnlyBlocksTheReaderOpensCount) {
    // 200 is well over the limit of 64, so counting these braces as blocks would make the check
    // throw.
    std::string const deep_braces(200, '{');
    struct Case {
        char const* what;
        std::string text;
    } const cases[] = {
        {"braces in a quoted value", "stream { main { a \"" + deep_braces + "\" } }"},
        {"braces in a comment", "stream { ; " + deep_braces + "\n}"},
        {"braces inside a word", "stream { key x" + deep_braces + "\n}"},
        {"a key whose value continues on the next line", "stream { a \"x\" \\\n \"" + deep_braces + "\" }"},
        {"a block that closes before the next opens",
         [] {
             std::string t;
             // 2000 blocks are opened in all, but no more than two are open at once.
             for (int i = 0; i < 1000; ++i)
                 t += "a { b { c 1 } }\n";
             return t;
         }()},
    };
    for (auto const& tc : cases)
        EXPECT_NO_THROW(check_info(tc.text)) << tc.what;
    // The second value starts with an escaped quote; taking it for the end of the string would
    // expose the braces after it.
    EXPECT_NO_THROW(check_json("{\"a\": \"" + deep_braces + "\", \"b\": \"\\\"" + deep_braces + "\"}"));
}

TEST(ConfigNesting, TheErrorNamesTheLineAndThePlace) {
    EXPECT_EQ(error_of(check_info, info_nested(100)),
              "Configuration nested deeper than 64 levels (job.info line 65, block \"a\", module \"a\", key \"a\")");
    // Here "stream" is not the outermost block, so the message gives a path instead. The extra
    // line adds one level as well, and the line is still 65.
    EXPECT_EQ(error_of(check_info, "other {\n" + info_nested(100)),
              "Configuration nested deeper than 64 levels (job.info line 65, path \"other.stream.a.a...\")");
    EXPECT_EQ(
        error_of(check_json, "{\"stream\":\n{\"main\": {\"enc\": " + json_chain(100) + "}}}"),
        "Configuration nested deeper than 64 levels (job.json line 2, block \"main\", module \"enc\", key \"a\")");
}

// The INFO reader takes an included file in at the depth of the directive.
TEST(ConfigNesting, IncludedFilesAddToTheDepthWhereTheyAreIncluded) {
    auto const dir = fs::temp_directory_path() / ("tessaline-nesting-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto const part = dir / "part.info";
    std::string block;
    for (int i = 0; i < 40; ++i)
        block += "a {\n";
    block += std::string(40, '}') + "\n";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the checker opens it.
    std::ofstream(part) << block;
    std::string const include = "#include \"" + part.string() + "\"\n";
    // 20 levels around the directive and 40 in the file make 60, within the limit.
    EXPECT_NO_THROW(check_info(info_nested(20, include)));
    auto const error = error_of(check_info, info_nested(30, include));
    EXPECT_NE(error.find("(" + part.string() + " line 35, block \"a\""), std::string::npos) << error;
    fs::remove_all(dir);
}

TEST(ConfigNesting, ATextTheReaderStopsOnIsNotMeasuredPastThatPoint) {
    // The INFO reader stops at a "{" without a key; the JSON attempt that follows is
    // measured by its own grammar.
    EXPECT_NO_THROW(check_info("{\n" + info_nested(200)));
    // This time the reader stops at a "}" with no block open, and the deep text after it must not
    // count.
    EXPECT_NO_THROW(check_info("a }\n" + info_nested(200)));
}

TEST(ReadPtree, ADeepConfigurationIsRefusedBeforeItIsRead) {
    fa::ptree pt;
    pt.put("kept", "1");
    std::istringstream info(info_nested(100000));
    EXPECT_THROW(fa::read_ptree(info, pt), fa::ConfigError);
    std::istringstream json(json_nested(100000));
    EXPECT_THROW(fa::read_ptree(json, pt), fa::ConfigError);
    // Neither refusal may touch the caller's tree, so the earlier key is still there.
    EXPECT_EQ(pt.get<std::string>("kept"), "1");
}

TEST(ConfigSize, ATextTooLongOrOfTooManyValuesIsRefusedNamingTheLimit) {
    std::string const keys = [] {
        std::string text = "stream {\n";
        for (size_t i = 0; i <= fa::max_config_values; ++i)
            text += "k 1\n";
        return text + "}\n";
    }();
    EXPECT_EQ(error_of(check_info, keys), "Configuration of more than 200000 values (job.info line " +
                                              std::to_string(fa::max_config_values + 1) + ")");
    // The value alone fills the limit, and the characters around it push the text over.
    std::string const long_value = "stream { a \"" + std::string(fa::max_config_bytes, 'x') + "\" }\n";
    EXPECT_EQ(error_of(check_info, long_value), "Configuration longer than 16777216 bytes (job.info)");
    EXPECT_EQ(error_of(check_json, "{\"a\": \"" + std::string(fa::max_config_bytes, 'x') + "\"}"),
              "Configuration longer than 16777216 bytes (job.json)");
    std::string list = "{\"a\": [";
    // The loop writes 200000 elements and the final "1" adds one more.
    for (size_t i = 0; i < fa::max_config_values; ++i)
        list += "1,";
    EXPECT_EQ(error_of(check_json, list + "1]}"), "Configuration of more than 200000 values (job.json)");

    fa::ptree pt;
    std::istringstream too_long(long_value);
    EXPECT_THROW(fa::read_ptree(too_long, pt), fa::ConfigError);
}

// Included files count towards the length of the text that includes them.
TEST(ConfigSize, IncludedFilesCountTowardsTheLength) {
    auto const dir = fs::temp_directory_path() / ("tessaline-size-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto const part = dir / "part.info";
    // The file is half the limit plus 5 bytes: included once it fits, included twice it is 10
    // bytes over before the surrounding text is counted.
    std::ofstream(part) << "b \"" << std::string(fa::max_config_bytes / 2, 'x') << "\"\n";
    std::string const include = "#include \"" + part.string() + "\"\n";
    EXPECT_NO_THROW(check_info(info_nested(2, include)));
    // The error names the included file, where the total passes the limit, and not job.info.
    EXPECT_EQ(error_of(check_info, info_nested(2, include + include)),
              "Configuration longer than 16777216 bytes (" + part.string() + ")");
    fs::remove_all(dir);
}
