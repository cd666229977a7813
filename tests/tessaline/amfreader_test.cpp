// AMF0 and AMF3 bodies decoded, and the log text of values.
#include "tessaline/rtmp/amfreader.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "rtmp_bytes.hpp"

namespace tessaline_test {
namespace {

std::string text(AMF::Value const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Bytes are listed as int so that values above 127 need no cast in the tables; the conversion to
// char keeps their low eight bits.
AMF::Array read(std::vector<int> const& body) {
    return AMF::Reader(std::string(body.begin(), body.end()), 0).read();
}

// Gives the text of the exception, or an empty string if the body was read, so a test expecting a
// text also fails when nothing is thrown.
std::string error_of(std::vector<int> const& body) {
    try {
        read(body);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

struct ReadCase {
    char const* name;
    std::vector<int> body;
    char const* printed;
};

class AmfRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AmfRead, PrintsAs) {
    std::ostringstream os;
    os << read(GetParam().body);
    EXPECT_EQ(os.str(), GetParam().printed);
}

// Bytes 0 0 9 at the top level end the reading, although 0 alone opens a number: in
// stops_at_top_level_end the 0x0B behind them would otherwise be refused. A repeated key in an
// object keeps its first place and takes the last value, while a mixed array keeps both entries.
// AMF3 strings carry length times two plus one, so 7 means three bytes, and an even number refers
// to an earlier string, even across separate 0x11 values. The 29-bit integer is signed, so all
// bits set give -1. Case names become test names and must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, AmfRead,
    ::testing::Values(ReadCase{"empty", {}, "a[]"}, ReadCase{"end_marker_only", {0, 0, 9}, "a[]"},
                      ReadCase{"null_and_undefined", {5, 6}, "a[undefined undefined ]"},
                      ReadCase{"boolean_two", {1, 2}, "a[b:true ]"},
                      ReadCase{
                          "number_and_string", {0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 'h', 'i'}, "a[n:1 s:hi ]"},
                      ReadCase{"object_repeated_key",
                               {3, 0, 1, 'a', 1, 0, 0, 1, 'b', 5, 0, 1, 'a', 1, 1, 0, 0, 9},
                               "a[obj{ a=b:true ; b=undefined } ]"},
                      ReadCase{"ecma_keeps_duplicates",
                               {8, 0, 0, 0, 2, 0, 1, 'a', 1, 0, 0, 1, 'a', 1, 1, 0, 0, 9},
                               "a[ma{a=b:false a=b:true } ]"},
                      ReadCase{"empty_object", {3, 0, 0, 9}, "a[obj{ } ]"},
                      ReadCase{"amf3_integer_all_bits", {0x11, 4, 0xFF, 0xFF, 0xFF, 0xFF}, "a[n:-1 ]"},
                      ReadCase{"amf3_string_and_reference", {0x11, 6, 7, 'a', 'b', 'c', 0x11, 6, 0}, "a[s:abc s:abc ]"},
                      ReadCase{"amf3_object_unread", {0x11, 0x0A}, "a[undefined ]"},
                      ReadCase{"amf3_true_false_null", {0x11, 3, 0x11, 2, 0x11, 1}, "a[true false null ]"},
                      ReadCase{"stops_at_top_level_end", {5, 0, 0, 9, 0x0B}, "a[undefined ]"},
                      ReadCase{"control_bytes_escaped", {2, 0, 2, 'a', '\n'}, "a[s:a\\x0a ]"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AmfReader, StrictArrayOfTwoHundred) {
    // 0xC8 is 200 and has its top bit set, so the length comes out right only if its bytes are
    // taken as unsigned.
    std::string body = text_of({0x0A, 0, 0, 0, 0xC8});
    for (int i = 0; i < 200; ++i)
        body += char(5);
    auto values = AMF::Reader(body, 0).read();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(boost::get<AMF::Array>(values[0]).size(), 200u);
}

TEST(AmfReader, Errors) {
    EXPECT_EQ(error_of({0x0B}), "Unsupported data type: 11");
    // The count of a mixed array takes four bytes, and just three follow the marker.
    EXPECT_EQ(error_of({0x08, 0, 0, 9}), "No data for MixedArray");
    // From here on the bodies promise more than they hold: 200 elements with one present, 9
    // characters with one present, a number without its 8 bytes, and a reference to string 1 (2 >>
    // 1) when no string has been read.
    EXPECT_THROW(read({0x0A, 0, 0, 0, 0xC8, 5}), std::out_of_range);
    EXPECT_THROW(read({2, 0, 9, 'a'}), std::out_of_range);
    EXPECT_THROW(read({0}), std::out_of_range);
    EXPECT_THROW(read({0x11, 6, 2}), std::out_of_range);
}

TEST(AmfReader, NestingIsBounded) {
    auto nested = [](int depth) {
        std::string body;
        for (int i = 0; i < depth; ++i)
            body += text_of({0x0A, 0, 0, 0, 1});
        return body + char(5);
    };
    EXPECT_NO_THROW(AMF::Reader(nested(AMF::Reader::max_depth), 0).read());
    EXPECT_THROW(AMF::Reader(nested(AMF::Reader::max_depth + 1), 0).read(), std::runtime_error);
    // Depth has to be checked on the way down, so that 100000 levels end in an exception and not
    // in an exhausted stack.
    EXPECT_THROW(AMF::Reader(nested(100000), 0).read(), std::runtime_error);
}

// Every limit refuses the document as soon as it is passed, with a text that names it.
TEST(AmfReader, LimitsRefuseTheDocument) {
    auto repeat = [](std::string const& part, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += part;
        return out;
    };
    auto nested = [&](std::size_t depth) { return repeat(text_of({0x0A, 0, 0, 0, 1}), depth) + char(5); };
    // The array counts as a value too: 65535 nulls and their array make exactly 65536 and pass,
    // while one more null is refused.
    auto strict_nulls = [](std::uint32_t n) {
        return text_of({0x0A, int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)}) +
               std::string(n, char(5));
    };
    // An AMF3 array of 200 pairs, then levels of arrays whose 200 pairs each refer to the
    // level before: every level copies 200 times what the last one holds.
    auto references = [](int levels) {
        // After the array marker 0x09, 0x01 means an inline array without a dense part. Each pair
        // has a two-byte key, 0x05 being length 2 with the inline bit, and a last 0x01, the empty
        // key, closes the list.
        auto array = [](auto value) {
            std::string body = text_of({0x11, 0x09, 0x01});
            for (int i = 0; i < 200; ++i)
                body += text_of({0x05, 'k', 'a' + i % 26}) + value;
            return body + char(0x01);
        };
        std::string body = array(text_of({0x01}));
        // An even number refers to an earlier array: level 1 writes 0 for the base, level 2 writes
        // 2 for level 1. Counting arrays as values, the base holds 201 and level 1 holds 1 + 200 *
        // 201 = 40201, together under 65536; level 2 would hold some 8 million.
        for (int level = 1; level <= levels; ++level)
            body += array(text_of({0x09, (level - 1) << 1}));
        return body;
    };
    // A 16383-byte AMF3 string, then references to it.
    auto string_references = [&](std::size_t n) {
        // 0x81 0xFF 0x7F decodes to 32767, which is length 16383 with the inline bit. Each
        // reference counts the whole text again: 60 of them make 61 * 16383 = 999363 bytes and
        // pass, while 100 go beyond 1048576.
        return text_of({0x11, 0x06, 0x81, 0xFF, 0x7F}) + std::string(0x3FFF, 'y') +
               repeat(text_of({0x11, 0x06, 0x00}), n);
    };
    struct Case {
        char const* name;
        std::string body;
        char const* refused;  // the limit the text names; empty when the document is read
    };
    // body_too_large holds too many values as well, so the text it expects shows that the size is
    // checked before the values are read.
    for (auto const& c : {
             Case{"nested_past_the_limit", nested(AMF::Reader::max_depth + 1), "nested deeper than 32 levels"},
             Case{"values_to_the_limit", strict_nulls(AMF::Reader::max_values - 1), ""},
             Case{"values_past_the_limit", strict_nulls(AMF::Reader::max_values), "more than 65536 values"},
             Case{"references_within_the_limits", references(1), ""},
             Case{"references_multiplied", references(3), "more than 65536 values"},
             Case{"string_references_within_the_limits", string_references(60), ""},
             Case{"string_references_multiplied", string_references(100), "more than 1048576 bytes of text"},
             Case{"body_too_large", std::string(AMF::Reader::max_body + 1, char(5)), "larger than 1048576 bytes"},
         }) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Only a LimitError becomes text to compare; an exception of another type is left to fail
        // the test.
        try {
            AMF::Reader(c.body, 0).read();
        } catch (AMF::LimitError const& e) {
            error = e.what();
        }
        EXPECT_EQ(error, *c.refused ? std::string("AMF document refused: ") + c.refused : "");
    }
}

// The mixed array holds k twice, first 2 and then null, and lookup returns the first. A missing
// key, or a value without keys such as a number or a plain array, gives undefined and no
// exception.
TEST(AmfLookup, ByKind) {
    auto values = read({3, 0,   3, 'a',  'p', 'p', 2, 0, 1, 'x', 0, 0, 9, 8,   0, 0, 0, 2, 0,
                        1, 'k', 0, 0x40, 0,   0,   0, 0, 0, 0,   0, 0, 1, 'k', 5, 0, 0, 9});
    EXPECT_EQ(text(AMF::lookup(values[0], "app")), "s:x");
    EXPECT_EQ(text(AMF::lookup(values[0], "missing")), "undefined");
    EXPECT_EQ(text(AMF::lookup(values[1], "k")), "n:2");
    EXPECT_EQ(text(AMF::lookup(AMF::Value(1.0), "k")), "undefined");
    EXPECT_EQ(text(AMF::lookup(AMF::Value(AMF::Array()), "k")), "undefined");
}

TEST(AmfPrint, CommandLine) {
    // Members print in the order they were appended, with a semicolon between them and none after
    // the last.
    AMF::Object o;
    o.append("app", AMF::Value(std::string("live")));
    o.append("flashVer", AMF::Value(std::string("X")));
    AMF::Array a;
    a.push_back(std::string("connect"));
    a.push_back(1.0);
    a.push_back(o);
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), "a[s:connect n:1 obj{ app=s:live ; flashVer=s:X } ]");
}

}  // namespace
}  // namespace tessaline_test
