/*
 * Checks how typed reads of a configuration tree turn text into numbers, booleans, lists and
 * listen addresses, and which texts they refuse. A test builds a tree with put or tree_of, wraps
 * it in a ModuleKeys and compares either the value returned or the BadKey thrown. Two tests wrap a
 * FactoryContext instead, which points at a set that collects the names of the top-level keys
 * asked for.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "tessaline/modulekeys.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// Parses the text into a tree, so a test can write nested blocks in braces and keys without a
// value, as a configuration would hold them.
fa::ptree tree_of(std::string const& info) {
    fa::ptree pt;
    std::istringstream in(info);
    fa::read_ptree(in, pt);
    return pt;
}

}  // namespace

// Blanks around a number, a leading plus and an exponent are accepted, while a trailing unit is
// not. An empty value throws instead of falling back to 4.0. 1e400 is too large for a double, and
// 0 and -5 are numbers but not positive.
TEST(ModuleKeys, NumbersParseWholeAndWithinRange) {
    struct Case {
        char const* value;
        bool ok;
        double seconds;
    } const cases[] = {
        {"4", true, 4},    {" 2.5 ", true, 2.5}, {"+6", true, 6},   {"1e-3", true, 0.001},
        {"abc", false, 0}, {"", false, 0},       {"4s", false, 0},  {"1e400", false, 0},
        {"-5", false, 0},  {"0", false, 0},      {"nan", false, 0}, {"inf", false, 0},
    };
    for (auto const& tc : cases) {
        fa::ptree pt;
        pt.put("segment_length", tc.value);
        fa::ModuleKeys keys(pt, "");
        if (tc.ok)
            EXPECT_EQ(keys.number("segment_length", 4.0, fa::positive<double>()), tc.seconds) << tc.value;
        else
            EXPECT_THROW(keys.number("segment_length", 4.0, fa::positive<double>()), fa::BadKey) << tc.value;
    }
}

// 4294967296 is 2 to the 32nd, so the same text is refused as an int and read whole as a 64-bit
// integer. A fraction is refused, not cut to 2, and -1 must not wrap to a large unsigned value.
TEST(ModuleKeys, IntegersMustFitTheirType) {
    fa::ptree pt;
    pt.put("count", "99999999999999999999");
    pt.put("big", "4294967296");
    pt.put("frac", "2.5");
    pt.put("neg", "-1");
    fa::ModuleKeys keys(pt, "");
    EXPECT_THROW(keys.number<std::int64_t>("count", 0), fa::BadKey);
    EXPECT_THROW(keys.number<int>("big", 0), fa::BadKey);
    EXPECT_EQ(keys.number<std::int64_t>("big", 0), 4294967296LL);
    EXPECT_THROW(keys.number<int>("frac", 0), fa::BadKey);
    EXPECT_THROW(keys.number<unsigned>("neg", 0), fa::BadKey);
    EXPECT_EQ(keys.number<int>("absent", 7), 7);
}

// A reader obtained from children remembers the block it came from, so its error says
// "quality.gop" and not just "gop".
TEST(ModuleKeys, ErrorsNameTheKeyByItsPathAndValue) {
    auto const pt = tree_of("quality { id hd\n gop abc }\nsegment_length x");
    fa::ModuleKeys keys(pt, "");
    auto const qualities = keys.children("quality");
    ASSERT_EQ(qualities.size(), 1u);
    try {
        qualities[0].number<int>("gop", 0);
        FAIL() << "no error";
    } catch (fa::BadKey const& e) {
        EXPECT_STREQ(e.what(), "key \"quality.gop\": value \"abc\" is not a number");
    }
    EXPECT_THROW(keys.required_text("codec"), fa::BadKey);
}

// An empty value leaves boolean at its fallback, but a key written without a value turns a flag on
// even though the fallback is false.
TEST(ModuleKeys, BooleansAndFlags) {
    auto const pt = tree_of("on yes\noff no\nempty \"\"\nflag\nbadflag maybe\nzero 0");
    fa::ModuleKeys keys(pt, "");
    EXPECT_TRUE(keys.boolean("on", false));
    EXPECT_FALSE(keys.boolean("off", true));
    EXPECT_TRUE(keys.boolean("empty", true));
    EXPECT_TRUE(keys.flag("flag", false));
    EXPECT_FALSE(keys.flag("zero", true));
    EXPECT_TRUE(keys.flag("absent", true));
    EXPECT_THROW(keys.flag("badflag", false), fa::BadKey);
}

// Asking with has is enough to record a key, even an absent one. "stray" is left out because
// nothing asks for it, and "id" because it is read below the top level. "options" enters through
// declare, without a read.
TEST(ModuleKeys, TopLevelReadsRecordTheirKeysInTheContext) {
    auto const pt = tree_of("codec libx264\nquality { id hd }\noptions { preset fast }\nstray 1");
    std::set<std::string> declared;
    fa::FactoryContext ctx{nullptr, &pt, "", &declared};
    fa::ModuleKeys keys(ctx);
    keys.text("codec");
    keys.has("absent");
    for (auto const& q : keys.children("quality"))
        q.text("id");
    keys.declare({"options"});
    EXPECT_EQ(declared, (std::set<std::string>{"absent", "codec", "options", "quality"}));
}

// typed_boolean takes 1, true and false, with blanks around them, and refuses yes. An empty value
// gives its fallback.
TEST(ModuleKeys, TreeBooleansAndBooleanFlags) {
    auto const pt = tree_of("one 1\nyes yes\nword true\nspaced \" false \"\nempty \"\"\nbad maybe");
    fa::ModuleKeys keys(pt, "");
    EXPECT_TRUE(keys.typed_boolean("one", false));
    EXPECT_TRUE(keys.typed_boolean("word", false));
    EXPECT_FALSE(keys.typed_boolean("spaced", true));
    EXPECT_TRUE(keys.typed_boolean("empty", true));
    EXPECT_FALSE(keys.typed_boolean("absent", false));
    EXPECT_THROW(keys.typed_boolean("yes", false), fa::BadKey);
    EXPECT_THROW(keys.typed_boolean("bad", false), fa::BadKey);

    // boolean_flag treats an empty value as set, and gives false for "maybe" where flag throws.
    EXPECT_TRUE(keys.boolean_flag("empty", false));
    EXPECT_TRUE(keys.boolean_flag("yes", false));
    EXPECT_FALSE(keys.boolean_flag("bad", true));
    EXPECT_TRUE(keys.boolean_flag("absent", true));
}

// Here the child names are the data and their values are empty. names_in keeps the order of the
// tree, and numbers_named parses each name, so " 2 " becomes 2.
TEST(ModuleKeys, ListsWrittenAsKeys) {
    auto const pt = tree_of("streams { video \"\" audio \"\" }\nprograms { 1 \"\" \" 2 \" \"\" }\nbad { x1 \"\" }");
    std::set<std::string> declared;
    fa::FactoryContext ctx{nullptr, &pt, "", &declared};
    fa::ModuleKeys keys(ctx);
    EXPECT_EQ(keys.names_in("streams"), (std::vector<std::string>{"video", "audio"}));
    EXPECT_TRUE(keys.names_in("absent").empty());
    EXPECT_EQ(keys.numbers_named<int>("programs"), (std::vector<int>{1, 2}));
    try {
        keys.numbers_named<int>("bad");
        FAIL() << "no error";
    } catch (fa::BadKey const& e) {
        // The error names the list as the key and the offending child name as the value.
        EXPECT_STREQ(e.what(), "key \"bad\": value \"x1\" is not a number");
    }
    EXPECT_EQ(keys.names(), (std::vector<std::string>{"streams", "programs", "bad"}));
    EXPECT_EQ(declared, (std::set<std::string>{"absent", "bad", "programs", "streams"}));
}

// A server's address is checked where it is read: port 0 is any free port, an empty value
// keeps the server's own meaning, and a text no listener can take names the key and why.
TEST(ModuleKeys, ListenAddresses) {
    struct Case {
        char const* value;
        char const* refused;  // the end of the error, or null when taken
    } const cases[] = {
        {"127.0.0.1:8080", nullptr},
        {"127.0.0.1:0", nullptr},
        {"tcp:localhost:0", nullptr},
        {"unix:/run/x.sock", nullptr},
        {"/run/x.sock", nullptr},
        {"", nullptr},
        {"127.0.0.1:http", "is no address to listen on (bad port in address: 127.0.0.1:http)"},
        {"127.0.0.1:65536", "is no address to listen on (bad port in address: 127.0.0.1:65536)"},
        {"x.sock", "is no address to listen on (no port)"},
        {"unix:", "is no address to listen on (empty local socket path in address: unix:)"},
    };
    // A null refused marks an address that must come back exactly as written, the empty one
    // included.
    for (auto const& c : cases) {
        fa::ptree pt;
        pt.put("ip", c.value);
        fa::ModuleKeys keys(pt, "");
        if (!c.refused) {
            EXPECT_EQ(keys.listen_address("ip"), c.value);
            continue;
        }
        try {
            keys.listen_address("ip");
            // Reached when no error was thrown; it records the failure without ending the test, so
            // the remaining addresses are still tried.
            ADD_FAILURE() << c.value;
        } catch (fa::BadKey const& e) {
            EXPECT_EQ(e.what(), "key \"ip\": value \"" + std::string(c.value) + "\" " + c.refused);
        }
    }
    fa::ptree const empty;
    // With no key at all the given fallback is returned, while the required form throws.
    fa::ModuleKeys const none(empty, "");
    EXPECT_EQ(none.listen_address("ip", "127.0.0.1:1"), "127.0.0.1:1");
    EXPECT_THROW(none.required_listen_address("addr"), fa::BadKey);
}
